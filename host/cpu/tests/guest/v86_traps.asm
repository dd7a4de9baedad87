; V86 test program, loaded at 1000:0000. The table at offset 0 gives the
; entry of each case (in the order of the Entry enum of guest_fixture.h).
bits 16
org 0

    dw t_cli, t_sti, t_pushf, t_popf, t_int21, t_iret, t_hlt, t_ud
    dw t_in_dx, t_out_imm, t_outsb, t_in_imm, t_store, t_load_ax, t_spin, t_cli_sti
    dw t_int_n, t_in_word, t_patch

t_cli:      cli
            hlt
t_sti:      sti
            hlt
t_pushf:    pushf
            hlt
t_popf:     popf
            hlt
t_int21:    int 0x21
            hlt
t_iret:     iret
            hlt
t_hlt:      hlt
            hlt
t_ud:       db 0x0F, 0x00, 0x00
            hlt
t_in_dx:    in al, dx
            hlt
t_out_imm:  out 0x80, al
            hlt
t_outsb:    rep outsb
            hlt
t_in_imm:   in al, 0x61
            hlt
; store AL at DS:BX, then stop
t_store:    mov [bx], al
            hlt
; CLI (the host steps over it and sets registers), then store AX at DS:0x100
t_load_ax:  cli
            mov [0x100], ax
            hlt
; count at DS:0x200 until stopped from outside
t_spin:     inc word [0x200]
            jmp t_spin
; the benchmark loop
t_cli_sti:  cli
            sti
            jmp t_cli_sti
t_int_n:    int 0x30
            hlt
t_in_word:  in ax, dx
            hlt
; patched by the invalidation test: AX := imm16, stop
t_patch:    mov ax, 0x1111
            hlt
