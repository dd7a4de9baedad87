; A test emulator image (the COFF layout of test_em_image.asm) that starts
; the guest's own protected-mode code at its level 3 with its IDT and TSS
; (call 46). On the V86 guest's first fault it writes, in guest memory, an
; LDT (flat level-3 code and data at 0x27 and 0x2F, flat level-2 code and
; data at 0x37 and 0x3F), the guest's IDT at 0x31000 (vector 0x21 a DPL-3
; gate, 0x30 a DPL-0 gate, 13 the #GP handler, all to level 2), its TSS at
; 0x33000 (the level-2 stack at 0x50000) and the guest code; installs the
; LDT (call 40) and its images (call 46) through its host call, then returns
; to the guest code through INT 22h. The guest code: INT 21h (its handler
; stores 0x2121 and its SS, and returns with IRETD), CLI (IOPL 0: the
; guest's #GP, error stored, skipped), INT 30h (#GP with error 0x182,
; stored, skipped), then UD2, which reaches the interrupt entry: it logs
; "int TT err EEEE cr2 CCCCCCCC" and ends the VM process with 0x50 + TT.
%include "em_image.inc"

%ifndef GUEST_CS
%define GUEST_CS 0x27                   ; the guest code's level-3 selector
%endif

LDT         equ 0x30000
IDT         equ 0x31000
TSS         equ 0x33000
CODE        equ 0x20000
DATA        equ 0x22000

EM_HEADER
    jmp interrupt

; a gate of vector %1 to level-2 code 0x36 at %2 with access byte %3
%macro gate 3
    mov dword [IDT + %1 * 8], 0x00360000 | ((%2 - guest_code + CODE) & 0xFFFF)
    mov dword [IDT + %1 * 8 + 4], (((%2 - guest_code + CODE) >> 16) << 16) | (%3 << 8)
%endmacro

fault:
    mov ax, ss
    mov ds, ax
    mov es, ax
    mov ebp, esp
    mov dword [LDT + 32], 0x0000FFFF    ; 0x27 level-3 code
    mov dword [LDT + 36], 0x00CFFA00
    mov dword [LDT + 40], 0x0000FFFF    ; 0x2F level-3 data
    mov dword [LDT + 44], 0x00CFF200
    mov dword [LDT + 48], 0x0000FFFF    ; 0x37 level-2 code
    mov dword [LDT + 52], 0x00CFDA00
    mov dword [LDT + 56], 0x0000FFFF    ; 0x3F level-2 data
    mov dword [LDT + 60], 0x00CFD200
    mov edi, IDT
    mov ecx, 512
    xor eax, eax
    rep stosd
    gate 0x21, int21_handler, 0xEE
    gate 0x30, int21_handler, 0x8E
    gate 13, gp_handler, 0x8E
    mov dword [TSS + 4], 0x50000
    mov dword [TSS + 8], 0x3E
    mov esi, guest_code
    mov edi, CODE
    mov ecx, guest_code_end - guest_code
    rep movsb

    mov ebx, call40
    call klvcall
    jc failed
    mov ebx, call46
    call klvcall
    jc failed

    ; back to the guest: its level 3 at 0x27:CODE
    mov dword [ebp + F_CR0], 1
    mov dword [ebp + F_EIP], CODE
    mov dword [ebp + F_CS], GUEST_CS
    mov dword [ebp + F_EFLAGS], 0x202
    mov dword [ebp + F_ESP], 0x4F000
    mov dword [ebp + F_SS], 0x2F
    mov dword [ebp - 4], 0
    lea esp, [ebp - 48]
    mov eax, 2
    int 0x22
    jmp $

%include "em_trap_log.inc"

; The guest's code, copied to CODE (position-independent but for the gates).
guest_code:
    int 0x21
    cli
    int 0x30
    ud2
int21_handler:                          ; level 2, on the TSS's stack
    mov dword [DATA], 0x2121
    mov eax, [esp + 16]
    mov [DATA + 4], eax                 ; the SS the frame shows
    iretd
gp_handler:                             ; level 2: stores the error, skips the instruction
    mov eax, [DATA + 0x40]
    pop dword [DATA + 0x10 + eax * 4]
    inc dword [DATA + 0x40]
    mov ebx, [esp]
    cmp byte [ebx], 0xFA
    je .one
    inc dword [esp]
.one:
    inc dword [esp]
    iretd
guest_code_end:

call40:
    dd 40, LDT, 63, 0, 0
call46:
    dd 46, em46_in, em46_out, 0, 0
em46_in:
    dd 0, 0, idt_image, tss_image, sidt_image, 0
em46_out:
    times 12 db 0
idt_image:
    dw 0x7FF
    dd IDT
tss_image:
    db 0, 0, 0x89, 0
    dd TSS
    dd 0, 0x67
sidt_image:
    times 6 db 0

image_end:
