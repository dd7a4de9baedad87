; A small user-level emulator for tests: 32-bit protected-mode code at
; ring 3, loaded at linear 0x90000. It is entered with the fault frame at
; ESP, logs each fault at 0x90400, returns to the guest through INT 22h
; (AX = 2) past the faulting two-byte instruction, and ends the VM with a
; status at 0x90500 when it is given fault 17.
bits 32
org 0x90000

DATA_SEL    equ 0x0F
LOG         equ 0x90400
STATUS      equ 0x90500

entry:
    mov ax, DATA_SEL
    mov ds, ax
    mov es, ax
    mov ecx, [LOG]                      ; entries so far
    lea edi, [LOG + 4 + ecx*8]
    mov eax, [esp + 8]                  ; trap number
    mov [edi], eax
    mov eax, [esp + 12]                 ; error code
    mov [edi + 4], eax
    inc dword [LOG]
    cmp dword [esp + 8], 17
    je stop
    add dword [esp + 16], 2             ; the guest's EIP: past the instruction
    mov dword [esp - 4], 0x600D         ; the guest's EAX
    sub esp, 48                         ; the return block is at ESP + 44
    mov eax, 2
    int 0x22
    jmp $

stop:
    mov eax, [esp + 12]
    shr eax, 16                         ; the stopping trap
    or eax, 0x4C00
    mov [STATUS], eax
    hlt                                 ; ends the VM
