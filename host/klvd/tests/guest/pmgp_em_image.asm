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
bits 32

%ifndef GUEST_CS
%define GUEST_CS 0x27                   ; the guest code's level-3 selector
%endif

LOAD        equ 0x5E000000
TOTAL       equ 0x4000
HOSTCALL    equ 0x91
HC_EXIT     equ 1
HC_WRITE    equ 4
HC_KLVCALL  equ 5
LOG_FD      equ 2

LDT         equ 0x30000
IDT         equ 0x31000
TSS         equ 0x33000
CODE        equ 0x20000
DATA        equ 0x22000

; the fault frame
F_CR2       equ 0
F_CR0       equ 4
F_TRAP      equ 8
F_ERR       equ 12
F_EIP       equ 16
F_CS        equ 20
F_EFLAGS    equ 24
F_ESP       equ 28
F_SS        equ 32

org LOAD

coff_header:
    dw 0x14C
    dw 0
    dd 0, 0, 0
    dw 0
    dw 0

em_header:
    dw 24, 0
    dd LOAD
    dd image_end - LOAD
    dd TOTAL
    dd fault_entry
    dd LOAD + TOTAL
params:
    dw 320
    times 318 db 0

fault_entry:
    jmp fault
    times 16 - ($ - fault_entry) db 0x90
interrupt_entry:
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

klvcall:
    mov eax, HC_KLVCALL
    int HOSTCALL
    ret

failed:
    mov ebx, 0x7D
    jmp exit

interrupt:
    mov ebp, esp
    mov eax, [ebp + F_TRAP]
    mov edi, int_trap + 2
    mov ecx, 2
    call hex
    mov eax, [ebp + F_ERR]
    mov edi, int_err + 4
    mov ecx, 4
    call hex
    mov eax, [ebp + F_CR2]
    mov edi, int_cr2 + 8
    mov ecx, 8
    call hex
    mov eax, HC_WRITE
    mov ebx, LOG_FD
    mov ecx, int_line
    mov edx, int_line_end - int_line
    int HOSTCALL
    mov ebx, [ebp + F_TRAP]
    add ebx, 0x50
exit:
    mov eax, HC_EXIT
    int HOSTCALL
    hlt

; eax = value, ecx = digits, edi = just past the field
hex:
    mov edx, eax
    and edx, 0xF
    mov dl, [digits + edx]
    dec edi
    mov [edi], dl
    shr eax, 4
    loop hex
    ret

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

digits:
    db "0123456789ABCDEF"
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
int_line:
    db "int "
int_trap:
    db "?? err "
int_err:
    db "???? cr2 "
int_cr2:
    db "????????", 10
int_line_end:

image_end:
