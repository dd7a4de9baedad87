; Guest for the start-call tests, loaded at 0000:7C00 and run in V86 mode.
; It issues two F86 requests that only step over the instruction, writes its
; signature, then asks to idle with the virtual IF on; past the idle it would
; note that and halt.
bits 16
org 0x7C00

SIGNATURE   equ 0x0500      ; 8 bytes
STEPPED     equ 0x0510      ; counts the requests stepped over
WOKE        equ 0x0520      ; written only past the idle request

start:
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov word [STEPPED], 0
    mov word [WOKE], 0

    mov ax, req_other       ; 0x01nn with no function: nothing
    call f86
    inc word [STEPPED]
    mov ax, req_foreign     ; high byte not 1: nothing
    call f86
    inc word [STEPPED]

    mov si, signature
    mov di, SIGNATURE
    mov cx, 8
    cld
    rep movsb

    sti                     ; the idle sleep needs the virtual IF
    mov ax, req_idle
    call f86
    mov word [WOKE], 0x600D
    hlt

; The F86 request whose word is at 0:AX.
f86:
    xor dx, dx
    mov bx, 0xC0DE
    db 0x0F, 0x00, 0x00
    ret

req_idle:    dw 0x0100
req_other:   dw 0x0105
req_foreign: dw 0x0200
signature:   db "KLV-V86!"

; Second entry (0000:7C80): HLT with the virtual IF off, which nothing could
; ever wake: the monitor ends the VM.
    times 0x80 - ($ - $$) db 0x90
trap_entry:
    mov word [WOKE], 0x7777
    hlt

; Third entry (0000:7CA0): notes that it runs, then spins without a trap.
    times 0xA0 - ($ - $$) db 0x90
spin_entry:
    xor ax, ax
    mov ds, ax
    mov word [WOKE], 0x5151
.spin:
    inc word [STEPPED]
    jmp .spin
