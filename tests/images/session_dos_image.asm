; A DOS memory image for a whole session on a text terminal: it writes a
; banner to the text screen, echoes the keys the keyboard controller gives
; it on the third row, and ends the session through the packet device at
; port 0x600 on these keys:
;   q  the exit request with code 0;
;   5  two DXS EXIT requests (modes 5, then 0), then the exit request, code 0;
;   9  the exit request with code 9;
;   3  the exit request with code 3;
;   t  the restart request.
; Loaded at guest 0, so a packet's physical address is its offset in this file.
%include "boot_header.inc"
PORT     equ 0x0600
ST_BUSY  equ 1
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
        mov al, [quit - 0x7000]
        cmp al, 2
        jne .not_dxs
        mov eax, dxs_packet_5
        call send
        mov eax, dxs_packet_0
        call send
        jmp .exit
.not_dxs:
        cmp al, 3
        jne .not_9
        mov word [exit_code - 0x7000], 9
        jmp .exit
.not_9:
        cmp al, 4
        jne .not_3
        mov word [exit_code - 0x7000], 3
        jmp .exit
.not_3:
        cmp al, 5
        jne .exit
        mov eax, tryboot_packet
        jmp .send
.exit:
        mov eax, exit_packet
.send:
        mov dx, PORT
        out dx, eax
.wait:                                  ; the server ends the session
        mov bx, 0xC0DE
        mov dx, cs
        xor eax, eax
        mov ax, request - 0x7000
        db 0x0F, 0x00, 0x00
        jmp .wait

; Hands the packet at EAX to the device and waits until it is answered.
send:
        mov dx, PORT
        out dx, eax
        mov dx, PORT+2
.poll:
        in al, dx
        cmp al, ST_BUSY
        je .poll
        ret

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
        xor bx, bx
.road:                                  ; a key that ends the session
        cmp al, [roads - 0x7000 + bx]
        je .quit
        add bx, 2
        cmp bx, roads_end - roads
        jb .road
        jmp .echo
.quit:
        mov bl, [roads - 0x7000 + bx + 1]
        mov [quit - 0x7000], bl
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
        db 0                            ; the road chosen, 0 while running
; Make codes of the keys that end the session and the road each chooses.
roads:
        db 0x10, 1                      ; q
        db 0x06, 2                      ; 5
        db 0x0A, 3                      ; 9
        db 0x04, 4                      ; 3
        db 0x14, 5                      ; t
roads_end:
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
exit_code:
        dw 0

tryboot_packet:
        dw 0                            ; driver id: RM
        dw 22
        dd 0
        times 8 db 0
        dd 0
        dw 2                            ; switch type: restart

; ---- two DXS EXIT requests, their frames at 0A00:0000 and 0A10:0000 ----
; (0x9000 to 0x9FFF is the stack)
        times 0x8100 - ($ - $$) db 0
dxs_packet_5:
        dw 0                            ; driver id: RM
        dw 36
        dd 0
        times 8 db 0
        dd 0
        dw 0                            ; switch type: DXS
        times 6 db 0
        dd 0x0A000000                   ; the request frame
        dd 0x0A800000                   ; its reply
dxs_packet_0:
        dw 0
        dw 36
        dd 0
        times 8 db 0
        dd 0
        dw 0
        times 6 db 0
        dd 0x0A100000
        dd 0x0A900000

%macro dxs_exit_frame 2                 ; sequence, mode
        times 24 db 0
        db 41, %1, 1, 0                 ; xmitCode NEW, seq, request EXIT, result
        dw 0, 0, 0                      ; fdsc, b_cnt, t_cnt
        dw %2                           ; mode: the DOS exit code
        dw 0, 0                         ; date, time
        dw 0x0100                       ; DOS process id
        times 64 - 42 db 0
%endmacro
        times 0xA000 - ($ - $$) db 0
        dxs_exit_frame 1, 5
        times 0xA100 - ($ - $$) db 0
        dxs_exit_frame 2, 0

        times 0xB000 - ($ - $$) db 0
