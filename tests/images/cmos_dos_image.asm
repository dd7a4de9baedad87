; A DOS memory image for the launcher's CMOS test: loaded at guest 0, it
; reads CMOS registers 10h (floppy types), 14h (equipment), 17h/18h and
; 30h/31h (extended memory) through ports 70h/71h into 0000:0510, then
; writes its signature to 0000:0500 and idles with the F86 request 0x0100.
%include "boot_header.inc"
code:
        push cs
        pop ds
        xor ax, ax
        mov es, ax
        mov si, regs - 0x7000
        mov di, 0x0510
        mov cx, regs_end - regs
        cld
.next:
        lodsb
        out 0x70, al
        in al, 0x71
        stosb
        loop .next
        mov si, signature - 0x7000
        mov di, 0x0500
        mov cx, 8
        rep movsb
        sti                             ; the idle sleep waits for an interrupt
idle:
        mov bx, 0xC0DE
        mov dx, cs
        xor eax, eax
        mov ax, request - 0x7000
        db 0x0F, 0x00, 0x00             ; F86 request
        jmp idle

regs:
        db 0x10, 0x14, 0x17, 0x18, 0x30, 0x31
regs_end:
signature:
        db 'KELVCMOS'
request:
        dw 0x0100                       ; idle

        times 0x8000 - ($ - $$) db 0
