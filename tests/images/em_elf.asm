; An emulator image in the ELF layout: the first program header names the
; emulator header's file offset and virtual address.
        bits 32
%include "em_header.inc"
LOAD equ 0x5E000000
HOFF equ 0x100
        org 0
        db 0x7F, 'ELF', 1, 1, 1, 0
        times 8 db 0
        dw 2, 3                         ; executable, i386
        dd 1                            ; version
        dd LOAD + entry                 ; entry
        dd phdr                         ; program header table offset
        dd 0, 0
        dw 52, 32, 1, 40, 0, 0
phdr:
        dd 1                            ; PT_LOAD
        dd HOFF                         ; file offset of the emulator header
        dd LOAD + HOFF                  ; its virtual address
        dd LOAD + HOFF
        dd file_end, 0x2800
        dd 7, 0x1000
        times HOFF - ($ - $$) db 0
        EM_HEADER LOAD, file_end, 0x2800, LOAD + entry, LOAD + 0x27F0
entry:
        int 0x22
        jmp entry
        times 0x700 - ($ - $$) db 0xCD
file_end:
