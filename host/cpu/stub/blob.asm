; The assembled stub, embedded in the back end's library.
section .rodata
global kelvo_cpu_stub_start
global kelvo_cpu_stub_end
kelvo_cpu_stub_start:
    incbin "klvstub.bin"
kelvo_cpu_stub_end:
section .note.GNU-stack noalloc noexec nowrite progbits
