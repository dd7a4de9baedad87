; Guest for the serial ports' end-to-end tests, loaded at 0000:7C00 and run
; in V86 mode under klvd. The poll entry drives COM1's registers and logs what
; it reads; the echo entry's IRQ 4 handler reads the identification until it
; shows no cause, logging each cause with the register it read, and sends
; every received byte back. Results go to low memory, where the test reads them.
bits 16
org 0x7C00

POLL_OUT    equ 0x0600      ; poll entry: reads in order
POLL_DONE   equ 0x06F0      ; word 0xD0DE once done
ECHO_INTS   equ 0x0700      ; word: interrupts taken
ECHO_LEN    equ 0x0702      ; word: bytes logged
ECHO_READY  equ 0x0704      ; word 0xD0DE once the port and the line are set up
ECHO_LOG    equ 0x0800      ; (identification, register read) pairs
COM1        equ 0x3F8

; ---- entry 1 (0000:7C00): register reads by polling ----
poll_entry:
    call setup
    mov di, POLL_OUT
    mov dx, COM1+5
    in al, dx                   ; LSR before any byte
    stosb
    mov dx, COM1
    mov al, 'A'
    out dx, al
    mov dx, COM1+5
    in al, dx                   ; LSR after it
    stosb
    mov dx, COM1+3
    mov al, 0x83                ; DLAB
    out dx, al
    mov dx, COM1
    mov al, 18
    out dx, al
    inc dx
    xor al, al
    out dx, al
    mov dx, COM1
    in al, dx                   ; DLL back
    stosb
    mov dx, COM1+3
    mov al, 0x07                ; 8 bits, two stop bits
    out dx, al
    in al, dx
    stosb
    mov dx, COM1+2
    in al, dx                   ; no cause enabled
    stosb
    mov dx, COM1+7
    mov al, 0x5A
    out dx, al
    in al, dx                   ; the scratch register keeps nothing
    stosb
    mov ax, [0x400]             ; BIOS data: COM1's base
    stosw
    mov ax, [0x410]             ; equipment word
    stosw
    mov word [POLL_DONE], 0xD0DE
    jmp idle_forever

    times 0x100-($-$$) db 0

; ---- entry 2 (0000:7D00): interrupt-driven echo ----
echo_entry:
    call setup
    mov word [0x0C*4], int0c
    mov word [0x0C*4+2], 0
    mov dx, COM1+1
    mov al, 0x0D                ; received data, line status, modem status
    out dx, al
    mov dx, COM1+4
    mov al, 0x08                ; OUT2
    out dx, al
    mov al, 0xEF                ; only IRQ 4
    out 0x21, al
    mov word [ECHO_READY], 0xD0DE
    jmp idle_forever

int0c:
    push ax
    push bx
    push dx
    inc word [ECHO_INTS]
.next:
    mov bx, [ECHO_LEN]
    mov dx, COM1+2
    in al, dx
    mov [ECHO_LOG+bx], al
    mov byte [ECHO_LOG+bx+1], 0
    add word [ECHO_LEN], 2
    cmp al, 1
    je .done
    cmp al, 4
    je .data
    cmp al, 6
    je .line
    test al, al
    jnz .next
    mov dx, COM1+6              ; modem status
    in al, dx
    mov [ECHO_LOG+bx+1], al
    jmp .next
.line:
    mov dx, COM1+5
    in al, dx
    mov [ECHO_LOG+bx+1], al
    jmp .next
.data:
    mov dx, COM1
    in al, dx
    mov [ECHO_LOG+bx+1], al
    out dx, al                  ; back out of the transmitter
    jmp .next
.done:
    mov al, 0x20
    out 0x20, al
    pop dx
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

; ---- entry 3 (0000:7F00): a stream of bytes out of COM1 ----
; Waits for the transmitter before each byte, as a polling driver does, and
; sends 0, 1, 2, ... (mod 256), counting the bytes in the dword at SEND_COUNT.
SEND_COUNT  equ 0x0A00
    times 0x300-($-$$) db 0
send_entry:
    call setup
    mov dword [SEND_COUNT], 0
    xor bl, bl
.wait:
    mov dx, COM1+5
    in al, dx
    test al, 0x20
    jz .wait
    mov dx, COM1
    mov al, bl
    out dx, al
    inc bl
    inc dword [SEND_COUNT]
    jmp .wait

    times 0x380-($-$$) db 0
