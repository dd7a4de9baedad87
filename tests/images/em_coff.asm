; An emulator image in the COFF layout: the header follows the file header,
; the optional header (28 bytes) and two section headers.
        bits 32
%include "em_header.inc"
LOAD equ 0x5F000000
        org 0
        dw 0x14C                        ; i386
        dw 2                            ; sections
        dd 0, 0, 0
        dw 28                           ; optional header length
        dw 0x0103
        times 28 db 0                   ; optional header
        times 80 db 0                   ; two section headers
hdr:                                    ; 20 + 28 + 80 = 128
        EM_HEADER LOAD, 0x500, 0x5000, LOAD + entry, LOAD + 0x4FF0
entry:
        int 0x22
        jmp entry
        times 0x900 - ($ - $$) db 0xEF  ; beyond the map length: not loaded
