; A DOS memory image for the launcher's packet-port session test: the boot
; header of dos_image.asm, then code that hands an RM request (an unhandled
; DXS request) and a BXP drive query to the packet device at port 0x600,
; polls the status port for each answer, writes the statuses to 0000:0500
; and idles with the F86 request 0x0100. Loaded at guest 0, so a packet's
; physical address is its offset in this file.
%include "boot_header.inc"
PORT     equ 0x0600
ST_BUSY  equ 1
RESULTS  equ 0x0500             ; byte statuses at +0, +1; DONE at +6
DONE     equ 0xD0DE
code:
        xor ax, ax
        mov ds, ax
        cld
        sti
        mov eax, rm_packet
        call send
        mov [RESULTS+0], al
        mov eax, bxp_packet
        call send
        mov [RESULTS+1], al
        mov word [RESULTS+6], DONE
idle:
        sti                             ; the idle sleep waits for an interrupt
        mov bx, 0xC0DE
        mov dx, cs
        xor eax, eax
        mov ax, request - 0x7000
        db 0x0F, 0x00, 0x00             ; F86 request
        jmp idle

; Hands the packet at EAX to the device; AL: the final status.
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

; ---- packets ----
        times 0x8000 - ($ - $$) db 0
rm_packet:                      ; RM DXS request, frame 0900:0000, reply 0980:0000
        dw 0                    ; driver id: RM
        dw 36                   ; length
        dd 0                    ; event
        times 8 db 0
        dd 0                    ; no inline data
        dw 0                    ; switch type: DXS
        times 6 db 0
        dd 0x09000000
        dd 0x09800000

        times 0x8100 - ($ - $$) db 0
bxp_packet:                     ; BXP drive query for up to 4 entries into 0xA000
        dw 1                    ; driver id: the file-system driver
        dw 46
        dd 1                    ; event: query drives
        times 8 db 0
        dd 2                    ; inline: the count
        dw 4
        dd 0, 0                 ; EDDS header: region size, offset
        dw 0, 0, 1, 1           ; segment, reserved, available, used
        dd 0xA000, 4 * 1026     ; one region

; ---- the DXS request frame ----
        times 0x9000 - ($ - $$) db 0
frame:
        times 24 db 0
        db 41, 1, 26, 0         ; xmitCode, seq, request (a probe no handler takes), result
        dw 0, 0, 0              ; fdsc, b_cnt, t_cnt

        times 0xB000 - ($ - $$) db 0  ; the reply frame at 0x9800, the drive records at 0xA000
