; A DOS memory image for the launcher's tests of a stopping VM: as
; dos_image.asm, but after its signature it executes CLI behind a segment
; prefix, which the monitor does not emulate (the VM stops through the
; emulator). The prefixed CLI is at 0700:0120.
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
        times 0x20 - ($ - code) db 0x90
stop_here:                              ; 0700:0120
        cs cli
        jmp $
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
