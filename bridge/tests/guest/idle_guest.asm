; The program-level session's guest: loaded at 3E00:0000 (linear 0x3E000,
; inside the 256 KB image and clear of what the tests write), it points every
; interrupt vector at a handler that ends the interrupt, counts itself ready
; and then idles with interrupts on (F86 request 0x0100) for as long as the
; session lasts, so the VM is alive and asleep whenever a test looks.
bits 16
org 0

READY       equ 0x0F00      ; 3E00:0F00: 0xD1E0 once idling, then the wake-ups
STACK_TOP   equ 0x0800

start:
    mov ax, cs
    mov ss, ax
    mov sp, STACK_TOP
    xor ax, ax
    mov es, ax
    xor di, di
    mov cx, 256
    cld
.vector:
    mov ax, any_interrupt
    stosw
    mov ax, cs
    stosw
    loop .vector
    mov ax, cs
    mov ds, ax
    mov word [READY], 0xD1E0
    sti
.idle:
    mov dx, cs
    mov ax, req_idle
    mov bx, 0xC0DE
    db 0x0F, 0x00, 0x00
    inc word [READY+2]
    jmp .idle

any_interrupt:
    push ax
    mov al, 0x20
    out 0xA0, al
    out 0x20, al
    pop ax
    iret

req_idle: dw 0x0100
