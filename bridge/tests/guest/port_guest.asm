; Guest for the packet port's end-to-end test, loaded at 0000:7C00 and run in
; V86 mode under klvd. It hands four packets to the packet device at port
; 0x600 (OUT dword: the packet's physical address), waits for each answer by
; polling the status port with interrupts on, counts the stream's interrupt
; (IRQ 11, vector 0x73), writes what it saw to RESULTS and idles.
bits 16
org 0x7C00

PORT        equ 0x0600
ST_BUSY     equ 1
RESULTS     equ 0x0500      ; byte statuses at +0..+3, IRQ count word at +4, DONE at +6
DONE        equ 0xD0DE
BAD_ADDR    equ 0x7FFF0000  ; far past the memory image

start:
    cli
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov sp, 0x7C00
    cld
    mov word [0x73*4], irq11
    mov word [0x73*4+2], 0
    in al, 0xA1
    and al, 0xF7                ; unmask IRQ 11 on the slave
    out 0xA1, al
    sti

    mov eax, rm_packet
    call send
    mov [RESULTS+0], al
    mov eax, bxp_packet
    call send
    mov [RESULTS+1], al
    mov eax, BAD_ADDR
    call send
    mov [RESULTS+2], al
    mov eax, rm_packet2
    call send
    mov [RESULTS+3], al
    mov ax, [irq_count]
    mov [RESULTS+4], ax
    mov word [RESULTS+6], DONE

idle_forever:
    sti
.again:
    xor dx, dx
    mov ax, req_idle
    mov bx, 0xC0DE
    db 0x0F, 0x00, 0x00
    jmp .again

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

irq11:
    push ax
    inc word [irq_count]
    mov al, 0x20
    out 0xA0, al
    out 0x20, al
    pop ax
    iret

req_idle:  dw 0x0100
irq_count: dw 0

; ---- packets (physical addresses are their offsets + 0x7C00) ----
    times 0x400 - ($ - $$) db 0
rm_packet:                      ; 0x8000: RM DXS request, frame 0900:0000, reply 0980:0000
    dw 0                        ; driver id: RM
    dw 36                       ; length
    dd 0                        ; event
    times 8 db 0
    dd 0                        ; no inline data
    dw 0                        ; switch type: DXS
    times 6 db 0
    dd 0x09000000
    dd 0x09800000

    times 0x480 - ($ - $$) db 0
rm_packet2:                     ; 0x8080: the same with frame 0940:0000, reply 09C0:0000
    dw 0, 36
    dd 0
    times 8 db 0
    dd 0
    dw 0
    times 6 db 0
    dd 0x09400000
    dd 0x09C00000

    times 0x500 - ($ - $$) db 0
bxp_packet:                     ; 0x8100: BXP drive query for up to 4 entries into 0xA000
    dw 1                        ; driver id: the file-system driver
    dw 46
    dd 1                        ; event: query drives
    times 8 db 0
    dd 2                        ; inline: the count
    dw 4
    dd 0, 0                     ; EDDS header: region size, offset
    dw 0, 0, 1, 1               ; segment, reserved, available, used
    dd 0xA000, 4 * 1026         ; one region

; ---- DXS request frames ----
    times 0x1400 - ($ - $$) db 0
frame1:                         ; 0x9000
    times 24 db 0
    db 41, 0, 17, 0             ; xmitCode, seq, request (TIME_DATE), result
    dw 0, 0, 4                  ; fdsc, b_cnt, t_cnt
    times 57 - ($ - frame1) db 0
    db 3                        ; drive C:
    times 64 - ($ - frame1) db 0
    db "ECHO"

    times 0x1800 - ($ - $$) db 0
frame2:                         ; 0x9400
    times 24 db 0
    db 41, 0, 17, 0             ; TIME_DATE
    dw 0, 0, 5
    times 57 - ($ - frame2) db 0
    db 4                        ; drive D:
    times 64 - ($ - frame2) db 0
    db "AGAIN"

    times 0x1C00 - ($ - $$) db 0  ; reply frames land at 0x9800 and 0x9C00
