; A DOS memory image for a whole session on a text terminal: it writes a
; banner to the text screen, echoes the keys the keyboard controller gives
; it on the third row, and on 'q' hands the server the exit request (code 0)
; through the packet device at port 0x600. Loaded at guest 0, so a packet's
; physical address is its offset in this file.
%include "boot_header.inc"
PORT     equ 0x0600
SCREEN   equ 0xB800
ECHO_ROW equ 2 * 160
code:
        push cs
        pop ds
        cld
        mov ax, SCREEN
        mov es, ax
        xor di, di
        mov si, banner - 0x7000
        mov ah, 0x07
.banner:
        lodsb
        test al, al
        jz .vector
        stosw
        jmp .banner
.vector:
        xor ax, ax
        mov es, ax
        mov word [es:0x09*4], int9 - 0x7000
        mov word [es:0x09*4+2], cs
        mov al, 0xFD                    ; only IRQ 1
        out 0x21, al
        sti
idle:
        cmp byte [quit - 0x7000], 0
        jne leave
        mov bx, 0xC0DE
        mov dx, cs
        xor eax, eax
        mov ax, request - 0x7000
        db 0x0F, 0x00, 0x00             ; F86 request: idle until an interrupt
        jmp idle

leave:
        mov eax, exit_packet
        mov dx, PORT
        out dx, eax
.wait:                                  ; the server ends the session
        mov bx, 0xC0DE
        mov dx, cs
        xor eax, eax
        mov ax, request - 0x7000
        db 0x0F, 0x00, 0x00
        jmp .wait

int9:
        push ax
        push bx
        push ds
        push es
        push cs
        pop ds
        in al, 0x60
        test al, 0x80                   ; a break code
        jnz .eoi
        cmp al, 0x10                    ; 'q'
        jne .echo
        mov byte [quit - 0x7000], 1
        jmp .eoi
.echo:
        cmp al, keys_end - keys
        jae .eoi
        xor bx, bx
        mov bl, al
        mov al, [keys - 0x7000 + bx]
        test al, al
        jz .eoi
        mov bx, SCREEN
        mov es, bx
        mov bx, [column - 0x7000]
        cmp bx, 158
        ja .eoi
        mov [es:ECHO_ROW + bx], al
        mov byte [es:ECHO_ROW + bx + 1], 0x07
        add word [column - 0x7000], 2
.eoi:
        mov al, 0x20
        out 0x20, al
        pop es
        pop ds
        pop bx
        pop ax
        iret

banner:
        db 'KELVO SESSION READY: type keys, q ends', 0
request:
        dw 0x0100                       ; idle
quit:
        db 0
column:
        dw 0
; Set 1 make codes to the characters they stand for.
keys:
        db 0, 0, '1234567890', 0, 0, 0, 0
        db 'qwertyuiop', 0, 0, 0, 0
        db 'asdfghjkl', 0, 0, 0, 0, 0
        db 'zxcvbnm', 0, 0, 0, 0, 0, 0
        db ' '
keys_end:

; ---- the exit request ----
        times 0x8000 - ($ - $$) db 0
exit_packet:
        dw 0                            ; driver id: RM
        dw 26                           ; length
        dd 0                            ; event
        times 8 db 0
        dd 0                            ; no inline data
        dw 1                            ; switch type: exit
        dw 0                            ; error type
        dw 0                            ; exit code

        times 0x9000 - ($ - $$) db 0
