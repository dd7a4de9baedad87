; Virtual IF as the guest sees it, run under the V86 monitor. Loaded at
; 1000:0000 and started at 0; stores the flags it reads at 0x200.. and
; ends with HLT.
bits 16
org 0

start:
    xor ax, ax
    mov es, ax
    mov word [es:0x21*4], handler
    mov word [es:0x21*4+2], cs
    mov ax, cs
    mov ds, ax
    cli
    pushf
    pop word [r_cli]
    sti
    pushf
    pop word [r_sti]
    mov ax, 0x1234
    int 0x21
    mov [r_ax], ax
    pushf
    pop word [r_after_iret]
    push word 0x0002                    ; IF off through POPF
    popf
    pushf
    pop word [r_popf]
    hlt

handler:
    pushf
    pop word [cs:r_handler]
    inc ax
    iret

    times 0x200 - ($ - $$) db 0
r_cli:          dw 0
r_sti:          dw 0
r_handler:      dw 0
r_after_iret:   dw 0
r_popf:         dw 0
r_ax:           dw 0
