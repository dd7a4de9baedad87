; An emulator image in the old layout: the header at offset 0, loaded at
; 0xBF000000, the whole file mapped, zeros up to the total length.
        bits 32
%include "em_header.inc"
LOAD equ 0xBF000000
        org 0
        EM_HEADER LOAD, 0, 0x3000, LOAD + entry, LOAD + 0x2FF0
entry:
        int 0x22
        jmp entry
        times 0x600 - ($ - $$) db 0xAB
