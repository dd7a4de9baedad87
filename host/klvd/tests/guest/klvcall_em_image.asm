; A test emulator image (the COFF layout of test_em_image.asm) that, on the
; first fault it is given, makes driver calls through its host call: guest
; paging on (call 43), a context switch (52), the running VM context's exit
; (29: refused), a page-table load of no entries (42: refused), a call the
; emulator may not make (15: refused before the driver), paging off (43).
; It logs one field per call, "CC+RR" for a result or "CCeRR" for an error
; (hex), and ends the VM process with 0x45.
%include "em_image.inc"

EM_HEADER
    mov ebx, 0x7C
    jmp exit

fault:
    mov ax, ss
    mov ds, ax
    mov es, ax
    mov esi, calls
    mov edi, line
next_call:
    cmp dword [esi], 0
    je done
    mov eax, [esi]
    mov [block], eax
    mov eax, [esi + 4]
    mov [block + 4], eax
    mov eax, [esi + 8]
    mov [block + 8], eax
    mov eax, [esi + 12]
    mov [block + 12], eax
    mov eax, HC_KLVCALL
    mov ebx, block
    int HOSTCALL
    mov bl, '+'
    jnc .ok
    mov bl, 'e'
.ok:
    push eax
    mov eax, [esi]
    add edi, 2
    push edi
    mov ecx, 2
    call hex
    pop edi
    mov [edi], bl
    inc edi
    pop eax
    add edi, 2
    push edi
    mov ecx, 2
    call hex
    pop edi
    mov byte [edi], ' '
    inc edi
    add esi, 16
    jmp next_call
done:
    mov byte [edi - 1], 10
    mov eax, HC_WRITE
    mov ebx, LOG_FD
    mov ecx, line
    mov edx, edi
    sub edx, line
    int HOSTCALL
    mov ebx, 0x45
exit:
    mov eax, HC_EXIT
    int HOSTCALL
    hlt

EM_HEX

; code, a1, a2, a3 of each call; code 0 ends the list
calls:
    dd 43, 1, 7, 0x90000
    dd 52, 2, 3, 0
    dd 29, 7, 0, 0
    dd 42, 0, 0, 0
    dd 15, 0, 0, 0
    dd 43, 0, 0, 0
    dd 0, 0, 0, 0
block:
    dd 0, 0, 0, 0, 0
line:
    times 64 db 0

image_end:
