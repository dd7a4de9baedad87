; A 32 KB BIOS for the launcher's tests: it lands at F800:0000, its reset
; vector at F000:FFF0 jumps to code that writes a signature to 0000:0600
; and then idles with the F86 request 0x0100.
        bits 16
        org 0

start:
        push cs
        pop ds
        xor ax, ax
        mov es, ax
        mov si, signature
        mov di, 0x0600
        mov cx, 8
        cld
        rep movsb
        sti                             ; the idle sleep waits for an interrupt
idle:
        mov bx, 0xC0DE
        mov dx, cs
        xor eax, eax
        mov ax, request
        db 0x0F, 0x00, 0x00
        jmp idle

signature:
        db 'KELVBIOS'
request:
        dw 0x0100

        times 0x7FF0 - ($ - $$) db 0
reset:                                  ; F000:FFF0 = F800:7FF0
        jmp 0xF800:start
        times 0x8000 - ($ - $$) db 0
