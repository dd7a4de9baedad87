; A test emulator image (the COFF layout of test_em_image.asm) that starts
; protected-mode guest code on guest paging. On the V86 guest's first fault
; it writes, in guest memory, an LDT (flat level-3 code and data at 0x27 and
; 0x2F), a page directory and one page table for linear 4-8 MB (code at
; 0x400000 from 0x20000, data at 0x401000 from 0x22000, nothing at
; 0x402000) and the guest code; installs the LDT (call 40) and turns paging
; on (call 43) through its host call, then returns to the guest code through
; INT 22h. The guest code copies a word within its data page and reads the
; missing page: that fault reaches the interrupt entry, which logs
; "int TT err EEEE cr2 CCCCCCCC" and ends the VM process with 0x50 + TT.
%include "em_image.inc"

LDT         equ 0x30000
PD          equ 0x90000
PT          equ 0x91000
CODE        equ 0x20000
DATA        equ 0x22000

EM_HEADER
    jmp interrupt

fault:
    mov ax, ss
    mov ds, ax
    mov es, ax
    mov ebp, esp
    ; the guest's LDT: 0x27 flat level-3 code, 0x2F flat level-3 data
    mov dword [LDT + 32], 0x0000FFFF
    mov dword [LDT + 36], 0x00CFFA00
    mov dword [LDT + 40], 0x0000FFFF
    mov dword [LDT + 44], 0x00CFF200
    ; the directory and the table of 4-8 MB
    mov edi, PD
    mov ecx, 2048
    xor eax, eax
    rep stosd
    mov dword [PD + 4], PT | 7
    mov dword [PT + 0], CODE | 5
    mov dword [PT + 4], DATA | 7
    mov dword [DATA], 0x600DF00D
    ; the guest code
    mov esi, guest_code
    mov edi, CODE
    mov ecx, guest_code_end - guest_code
    rep movsb

    mov ebx, call40
    call klvcall
    jc failed
    mov ebx, call43
    call klvcall
    jc failed

    ; back to the guest: protected mode at 0x27:0x400000
    mov dword [ebp + F_CR0], 1
    mov dword [ebp + F_EIP], 0x400000
    mov dword [ebp + F_CS], 0x27
    mov dword [ebp + F_EFLAGS], 0x202
    mov dword [ebp + F_ESP], 0x401800
    mov dword [ebp + F_SS], 0x2F
    mov dword [ebp - 4], 0
    lea esp, [ebp - 48]
    mov eax, 2
    int 0x22
    jmp $

%include "em_trap_log.inc"

; at linear 0x400000: mov eax,[0x401000]; mov [0x401004],eax; mov ebx,[0x402000]
guest_code:
    db 0xA1, 0x00, 0x10, 0x40, 0x00
    db 0xA3, 0x04, 0x10, 0x40, 0x00
    db 0x8B, 0x1D, 0x00, 0x20, 0x40, 0x00
    db 0x0F, 0x0B
guest_code_end:

call40:
    dd 40, LDT, 47, 0, 0
call43:
    dd 43, 1, 1, PD, 0

image_end:
