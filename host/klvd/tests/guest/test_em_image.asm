; A small emulator image for tests, in the COFF layout (no sections: the
; emulator header follows the 20-byte file header), loaded at LOAD in the VM
; process and seen by the guest at the same linear addresses. Its fault entry
; gets the fault frame at ESP and logs "trap TT at CCCC:IIII" with the host
; call write on descriptor 2. An invalid opcode 0F 0B (UD2) it steps over and
; returns to the guest through INT 22h with AX = 0x600D; any other fault ends
; the VM process with the host call exit, status 0x40 + the trap number.
; UD1 (0F B9) in the guest makes the emulator fault on purpose: a UD2 in its
; own code, which klvd delivers to the interrupt entry with the nine-word frame
; 16 + 36 bytes below the stack it faulted on. The interrupt entry checks that
; frame (the faulting EIP, ESP and SS, and where it lies), logs
; "int TT err EEEE at CCCC" and ends with 0x50 + the trap number, or with 0x7C
; for a frame that is not as expected.
; Before it logs, it checks that bad host calls are refused: an unknown call
; (ENOSYS, 89), a buffer outside its area (EFAULT, 14), a descriptor the VM
; process does not have (EBADF, 9); a failed check ends it with 0x7D.
%include "em_image.inc"

EM_HEADER
    jmp interrupt

fault:
    mov ax, ss
    mov ds, ax
    mov es, ax
    mov ebp, esp
    mov eax, 0x77
    int HOSTCALL
    jnc check_failed
    cmp eax, 89
    jne check_failed
    mov eax, HC_WRITE
    mov ebx, LOG_FD
    mov ecx, 0x7C00                 ; guest memory, outside the area
    mov edx, 2
    int HOSTCALL
    jnc check_failed
    cmp eax, 14
    jne check_failed
    mov eax, HC_WRITE
    mov ebx, 0x7FFFFFF0
    mov ecx, line
    mov edx, 1
    int HOSTCALL
    jnc check_failed
    cmp eax, 9
    jne check_failed

    mov eax, [ebp + F_TRAP]
    mov edi, line_trap + 2
    mov ecx, 2
    call hex
    mov eax, [ebp + F_CS]
    mov edi, line_cs + 4
    mov ecx, 4
    call hex
    mov eax, [ebp + F_EIP]
    mov edi, line_ip + 4
    mov ecx, 4
    call hex
    mov eax, HC_WRITE
    mov ebx, LOG_FD
    mov ecx, line
    mov edx, line_end - line
    int HOSTCALL
    jc log_failed
    cmp eax, line_end - line
    jne log_failed

    cmp dword [ebp + F_TRAP], 6
    jne stop
    movzx eax, word [ebp + F_CS]
    shl eax, 4
    movzx edx, word [ebp + F_EIP]
    add eax, edx
    cmp word [eax], 0xB90F          ; UD1: fault in the emulator's own code
    je fault_on_purpose
    cmp word [eax], 0x0B0F          ; UD2: step over it
    jne stop
    add dword [ebp + F_EIP], 2
    mov dword [ebp - 4], 0x600D     ; the guest's EAX
    lea esp, [ebp - 48]             ; the return block is at ESP + 44
    mov eax, 2
    int 0x22
    jmp $

stop:
    mov ebx, [ebp + F_TRAP]
    add ebx, 0x40
exit:
    mov eax, HC_EXIT
    int HOSTCALL
    hlt                             ; not reached: a fault of the emulator ends the VM

fault_on_purpose:
    mov [fault_esp], esp
em_ud2:
    ud2
    jmp $

interrupt:
    mov ebp, esp
    mov eax, [fault_esp]
    cmp [ebp + F_ESP], eax          ; the stack it faulted on
    jne frame_bad
    sub eax, 16 + 36                ; the frame lies 16 + 36 bytes below it
    cmp eax, ebp
    jne frame_bad
    cmp dword [ebp + F_EIP], em_ud2
    jne frame_bad
    mov ax, ss
    cmp [ebp + F_SS], ax
    jne frame_bad
    mov eax, [ebp + F_TRAP]
    mov edi, int_trap + 2
    mov ecx, 2
    call hex
    mov eax, [ebp + F_ERR]
    mov edi, int_err + 4
    mov ecx, 4
    call hex
    mov eax, [ebp + F_CS]
    mov edi, int_cs + 4
    mov ecx, 4
    call hex
    mov eax, HC_WRITE
    mov ebx, LOG_FD
    mov ecx, int_line
    mov edx, int_line_end - int_line
    int HOSTCALL
    jc log_failed
    mov ebx, [ebp + F_TRAP]
    add ebx, 0x50
    jmp exit

frame_bad:
    mov ebx, 0x7C
    jmp exit

log_failed:
    mov ebx, 0x7E
    jmp exit

check_failed:
    mov ebx, 0x7D
    jmp exit

EM_HEX

line:
    db "trap "
line_trap:
    db "?? at "
line_cs:
    db "????:"
line_ip:
    db "????", 10
line_end:
int_line:
    db "int "
int_trap:
    db "?? err "
int_err:
    db "???? at "
int_cs:
    db "????", 10
int_line_end:
fault_esp:
    dd 0

image_end:
