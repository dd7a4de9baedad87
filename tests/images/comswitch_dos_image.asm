; A DOS memory image for the launcher's COM switch test: the boot header of
; dos_image.asm, then code that hands the server the COM switch packet to
; disconnect COM1, marks 0000:0506 with 1111h and waits until the test sets
; the byte at 0000:0508; then reconnect, an unknown operation and port 3,
; each packet polled to its answer, and DONE at 0000:0506. The packets stay
; where they are (0x8000, 0x8100, 0x8200, 0x8300) with the server's
; answers in them. Loaded at guest 0, so a packet's physical address is its
; offset in this file.
%include "boot_header.inc"
PORT     equ 0x0600
ST_BUSY  equ 1
MARK     equ 0x0506
GO       equ 0x0508
DONE     equ 0xD0DE
code:
        xor ax, ax
        mov ds, ax
        cld
        sti
        mov eax, disconnect
        call send
        mov word [MARK], 0x1111
.wait:
        cmp byte [GO], 1
        jne .wait
        mov eax, reconnect
        call send
        mov eax, bad_operation
        call send
        mov eax, bad_port
        call send
        mov word [MARK], DONE
idle:
        sti                             ; the idle sleep waits for an interrupt
        mov bx, 0xC0DE
        mov dx, cs
        xor eax, eax
        mov ax, request - 0x7000
        db 0x0F, 0x00, 0x00             ; F86 request
        jmp idle

; Hands the packet at EAX to the device and polls for its answer.
send:
        mov dx, PORT
        out dx, eax
        mov dx, PORT+2
.poll:
        in al, dx
        cmp al, ST_BUSY
        je .poll
        ret

request:
        dw 0x0100                       ; idle

; ---- packets: RM, switch type 8 (COM), operation, port ----
%macro comm_packet 2
        dw 0                    ; driver id: RM
        dw 64                   ; length
        dd 0                    ; event
        times 8 db 0
        dd 0                    ; no inline data
        dw 8                    ; switch type: COM port
        dw %1                   ; operation: 0 reconnect, 1 disconnect
        dw %2                   ; port
        dw 99, 99, 99           ; status, result, second status
        dd 0                    ; errno
        times 28 db 0           ; the device text
%endmacro
        times 0x8000 - ($ - $$) db 0
disconnect:
        comm_packet 1, 1
        times 0x8100 - ($ - $$) db 0
reconnect:
        comm_packet 0, 1
        times 0x8200 - ($ - $$) db 0
bad_operation:
        comm_packet 2, 1
        times 0x8300 - ($ - $$) db 0
bad_port:
        comm_packet 1, 3

        times 0x9000 - ($ - $$) db 0
