; A DOS memory image for the launcher's tests: loaded at guest 0, it holds
; the far pointer to its boot header at 0000:04A2 and code that writes a
; signature to 0000:0500 and then idles with the F86 request 0x0100.
%include "boot_header.inc"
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
