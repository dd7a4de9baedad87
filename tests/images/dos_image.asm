; A DOS memory image for the launcher's tests: loaded at guest 0, it holds
; the far pointer to its boot header at 0000:04A2 and code that writes a
; signature to 0000:0500 and then idles with the F86 request 0x0100.
        bits 16
        org 0

HDR_SEG equ 0x0700
%ifndef IMAGE_TYPE
%define IMAGE_TYPE 0x8076               ; VGA
%endif

        times 0x4A2 - ($ - $$) db 0
        dw 0x0000, HDR_SEG              ; far pointer: offset, segment

        times 0x7000 - ($ - $$) db 0
boot_header:                            ; at 0700:0000
        dw 0x0FFE                       ; SP
        dw 0x0900                       ; SS
        dw code - 0x7000                ; IP
        dw HDR_SEG                      ; CS
        dw IMAGE_TYPE                   ; image type
        times 84 db 0                   ; special message, filled by the launcher

        times 0x7100 - ($ - $$) db 0
code:
        push cs
        pop ds
        xor ax, ax
        mov es, ax
        mov si, signature - 0x7000
        mov di, 0x0500
        mov cx, 8
        cld
        rep movsb
        sti                             ; the idle sleep waits for an interrupt
idle:
        mov bx, 0xC0DE
        mov dx, cs
        xor eax, eax
        mov ax, request - 0x7000
        db 0x0F, 0x00, 0x00             ; F86 request
        jmp idle

signature:
        db 'KELVODOS'
request:
        dw 0x0100                       ; idle

        times 0x8000 - ($ - $$) db 0
