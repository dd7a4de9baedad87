; Protected-mode guest code for the #GP/#TS fast-path tests, loaded at
; linear 0x20000. The table at the start gives each entry's linear address;
; every case ends at a UD2. The 32-bit code runs in flat segments (base 0),
; the 16-bit code in segments based at 0x20000.
bits 32
org 0x20000

BASE16 equ 0x20000

table:
    dd cli32, sti_hlt, pushf_cli, in_dx, in_eax, int21, int23, int30
    dd iret_same, iret_outer, iret_inner, iret_v86, mov_cr3, crs, lidt_invlpg, hlt_patches
    dd services, int21_handler, int23_handler, gp_handler, pf_handler, sidt_pattern, unknown_service, in_imm
    dd cli16 - BASE16, in16 - BASE16, int24_16 - BASE16, int24_handler16 - BASE16, out_dx, touch, svc29, svc2c
    dd invlpg_eax, int22, rep_outsb, rep_insb, in_ax32, in_eax16 - BASE16, 0, 0

cli32:
    cli
    ud2

sti_hlt:
    sti
    hlt
    ud2

pushf_cli:
    pushfd
    cli
    pop eax
    ud2

in_dx:
    in al, dx
    ud2

in_imm:
    in al, 0x61
    ud2

out_dx:
    out dx, al
    ud2

in_eax:
    in eax, dx
    ud2

in_ax32:
    in ax, dx
    ud2

int21:
    int 0x21
    ud2

int23:
    int 0x23
    ud2

int30:
    int 0x30
    ud2

int22:
    int 0x22
    ud2

rep_outsb:
    rep outsb
    ud2

rep_insb:
    rep insb
    ud2

; IRET at the same level: a frame of this code's own CS.
iret_same:
    pushfd
    push cs
    push dword .back
    iretd
.back:
    mov eax, 0x5A5E
    ud2

; From level 2 to level 3: SS and ESP from EBX:ECX, CS from EDX.
iret_outer:
    push ebx
    push ecx
    pushfd
    push edx
    push dword .back
    iretd
.back:
    mov eax, 0x0E7E
    ud2

; From level 3 to the level-2 code of EDX.
iret_inner:
    pushfd
    push edx
    push dword .back
    iretd
.back:
    ud2

; To V86 mode at 1234:0010 with the flags in EAX.
iret_v86:
    push dword 0x5555           ; GS
    push dword 0x4444           ; FS
    push dword 0x3333           ; DS
    push dword 0x2222           ; ES
    push dword 0x1111           ; SS
    push dword 0x0FF0           ; ESP
    push eax                    ; EFLAGS with VM
    push dword 0x1234           ; CS
    push dword 0x0010           ; EIP
    iretd

mov_cr3:
    mov cr3, eax
    ud2

crs:
    clts
    mov eax, cr0
    mov ebx, cr2
    mov ecx, cr3
    ud2

lidt_invlpg:
    lidt [ebx+8]
    invlpg [eax]
    ud2

; Three patched bytes: PUSHF, POPF and HLT.
hlt_patches:
    hlt                         ; PUSHF
    pop esi
    push edi
    hlt                         ; POPF
    hlt                         ; HLT
    ud2

; The page services: 0x2C unmaps everything, 0x29 the page of EDX, 0x44
; records the range (page EDI, count ESI) and 0x45 unmaps it.
services:
    db 0x0F, 0x5F, 0x29
    db 0x0F, 0x5F, 0x44
    db 0x0F, 0x5F, 0x45
    db 0x0F, 0x5F, 0x2C
    ud2

sidt_pattern:
    db 0x0F, 0x51, 0x45, 0xF8
    ud2

unknown_service:
    db 0x0F, 0x5F, 0x30
    ud2

svc29:
    db 0x0F, 0x5F, 0x29
    ud2

svc2c:
    db 0x0F, 0x5F, 0x2C
    ud2

invlpg_eax:
    invlpg [eax]
    ud2

; Reads a word at [EAX] (the page-fault case).
touch:
    mov ebx, [eax]
    ud2

; Level-2 handlers.
int21_handler:
    mov eax, 0x2121
    iretd

int23_handler:
    ud2

gp_handler:
    ud2

pf_handler:
    mov eax, cr2
    ud2

bits 16
cli16:
    cli
    ud2

in16:
    in ax, dx
    ud2

in_eax16:
    in eax, dx
    ud2

int24_16:
    int 0x24
    ud2

int24_handler16:
    ud2
