; Guest for the keyboard's end-to-end tests, loaded at 0000:7C00 and run in
; V86 mode under klvd. Its INT 9 handler reads port 0x60 twice per interrupt
; and logs both reads; the command entry drives the controller by polling and
; logs the answers. Results go to low memory, where the test reads them.
bits 16
org 0x7C00

KBD_COUNT   equ 0x0600      ; word: interrupts taken
KBD_FIRST   equ 0x0700      ; first read of each interrupt
KBD_SECOND  equ 0x0800      ; second read, before end of interrupt
CMD_OUT     equ 0x0900      ; command entry: answers in order
CMD_DONE    equ 0x09F0      ; word 0xD0DE once done
MSE_SIG     equ 0x0A00      ; four reads of port 0x23E
MSE_COUNT   equ 0x0A10      ; word: mouse interrupts taken
MSE_LOG     equ 0x0A20      ; four nibble reads per interrupt
GO          equ 0x09F2      ; word: the gated entry's queue may be read
A20_PROBE   equ 0x0500      ; FFFF:0510 is linear 0x100500 or, wrapped, 0x500
TXT_GO      equ 0x0B00      ; word: a new command's number (the writer runs each once)
TXT_CMD     equ 0x0B02      ; word: 1 text cells, 2 a store loop
TXT_ARG     equ 0x0B04      ; word: the cells' character and attribute, or the loop's segment
TXT_REPS    equ 0x0B06      ; word: the store loop's rounds of 16 KB
TXT_DONE    equ 0x0B08      ; word: the number of the last command done

; ---- entry 1 (0000:7C00): INT 9 handler, interrupts on ----
irq_entry:
    call setup
    mov word [0x09*4], int9
    mov word [0x09*4+2], 0
    mov al, 0xFD                ; only IRQ 1
    out 0x21, al
    jmp idle_forever

int9:
    push ax
    push bx
    mov bx, [KBD_COUNT]
    in al, 0x60
    mov [KBD_FIRST+bx], al
    in al, 0x60                 ; still latched: the same byte
    mov [KBD_SECOND+bx], al
    inc word [KBD_COUNT]
    mov al, 0x20
    out 0x20, al
    pop bx
    pop ax
    iret

setup:
    xor ax, ax
    mov ds, ax
    mov es, ax
    cld
    ret

idle_forever:
    sti
.again:
    xor dx, dx
    mov ax, req_idle
    mov bx, 0xC0DE
    db 0x0F, 0x00, 0x00
    jmp .again

req_idle: dw 0x0100

; Waits for the output buffer and stores the byte at [di].
read_reply:
.wait:
    in al, 0x64
    test al, 1
    jz .wait
    in al, 0x60
    stosb
    ret

; ---- entry 2 (0000:7D00): controller and keyboard commands, polled ----
    times 0x100 - ($ - $$) db 0x90
cmd_entry:
    call setup
    mov al, 0xFF                ; every line masked: polling only
    out 0x21, al
    mov di, CMD_OUT
    mov al, 0xFF                ; reset: 0xFA, 0xAA
    out 0x60, al
    call read_reply
    call read_reply
    mov al, 0xF2                ; identify: 0xFA, 0xAB, 0x41
    out 0x60, al
    call read_reply
    call read_reply
    call read_reply
    mov al, 0xED                ; LEDs: 0xFA, then Caps Lock: 0xFA
    out 0x60, al
    call read_reply
    mov al, 0x04
    out 0x60, al
    call read_reply
    in al, 0x61                 ; port B twice: bit 4 toggles
    stosb
    in al, 0x61
    stosb
    ; A20 on: FFFF:0510 is above 1 MB
    mov byte [A20_PROBE], 0x11
    mov al, 0xD1
    out 0x64, al
    mov al, 0xDF
    out 0x60, al
    mov ax, 0xFFFF
    mov es, ax
    mov byte [es:0x510], 0x22
    mov al, [A20_PROBE]
    mov [CMD_OUT+9], al         ; 0x11: not wrapped
    ; A20 off: the same address wraps to 0x500
    mov al, 0xD1
    out 0x64, al
    mov al, 0xDD
    out 0x60, al
    mov byte [es:0x510], 0x33
    xor ax, ax
    mov es, ax
    mov al, [A20_PROBE]
    mov [CMD_OUT+10], al        ; 0x33: wrapped
    ; counter 2 at 0x0533 with the speaker on
    mov al, 0xB6
    out 0x43, al
    mov al, 0x33
    out 0x42, al
    mov al, 0x05
    out 0x42, al
    mov al, 0x03
    out 0x61, al
    mov word [CMD_DONE], 0xD0DE
    jmp idle_forever

; ---- entry 3 (0000:7E00): as entry 1, once the test sets GO ----
    times 0x200 - ($ - $$) db 0x90
gated_entry:
    call setup
    mov word [0x09*4], int9
    mov word [0x09*4+2], 0
    mov al, 0xFF                ; nothing until GO
    out 0x21, al
.wait:
    cmp word [GO], 0
    je .wait
    mov al, 0xFD
    out 0x21, al
    jmp idle_forever

; ---- entry 4 (0000:7F00): the bus mouse on IRQ 3 ----
    times 0x300 - ($ - $$) db 0x90
mouse_entry:
    call setup
    mov word [0x0B*4], irq3
    mov word [0x0B*4+2], 0
    mov di, MSE_SIG
    mov dx, 0x23E
    mov cx, 4
.sig:
    in al, dx                   ; the signature alternates
    stosb
    loop .sig
    mov al, 0x00                ; mouse interrupts on
    out dx, al
    mov al, 0x34                ; counter 0 at 1000 Hz: the clock callout runs every tick
    out 0x43, al
    mov ax, 1193
    out 0x40, al
    mov al, ah
    out 0x40, al
    mov al, 0xF7                ; only IRQ 3
    out 0x21, al
    mov word [CMD_DONE], 0xD0DE
    jmp idle_forever

irq3:
    push ax
    push bx
    push cx
    push dx
    mov bx, [MSE_COUNT]
    shl bx, 2
    mov cx, 0
.nibble:
    mov al, cl
    shl al, 5
    or al, 0x80                 ; hold, nibble select
    mov dx, 0x23E
    out dx, al
    mov dx, 0x23C
    in al, dx
    mov [MSE_LOG+bx], al
    inc bx
    inc cx
    cmp cx, 4
    jne .nibble
    mov dx, 0x23E
    mov al, 0x00                ; release the latch
    out dx, al
    inc word [MSE_COUNT]
    mov al, 0x20
    out 0x20, al
    pop dx
    pop cx
    pop bx
    pop ax
    iret

; ---- entry 5 (0000:8000): the screen writer, busy (no idle, no trap) ----
    times 0x400 - ($ - $$) db 0x90
text_entry:
    call setup
    cli
.wait:
    mov ax, [TXT_GO]
    cmp ax, [TXT_DONE]
    je .wait
    mov bx, ax
    cmp word [TXT_CMD], 2
    je .loop
    mov ax, 0xB800              ; 80 cells of the argument at the top of the text page
    mov es, ax
    xor di, di
    mov ax, [TXT_ARG]
    mov cx, 80
    rep stosw
    jmp .done
.loop:
    mov es, [TXT_ARG]           ; rounds of 16 KB of word stores from the segment's start
    mov dx, [TXT_REPS]
.round:
    xor di, di
    mov cx, 0x2000
    rep stosw
    dec dx
    jnz .round
.done:
    xor ax, ax
    mov es, ax
    mov [TXT_DONE], bx
    jmp .wait

    times 0x500 - ($ - $$) db 0
