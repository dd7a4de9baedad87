; Guest for the stale-code tests, loaded at 0000:7C00 and run in V86 mode.
; It calls ROUTINE over and over without a trap, counting the calls. The
; routine stores a value; the two variants after it store others and are
; never run here: the test copies one of them over ROUTINE in the memory
; image. Each routine starts with a packet header (a short jump over the
; length word) so that it can also be handed to the packet device whole.
bits 16
org 0x7C00

VALUE       equ 0x0530      ; word: what the routine last stored
CALLS       equ 0x0540      ; dword: routine calls so far

start:
    xor ax, ax
    mov ds, ax
    mov dword [CALLS], 0
.again:
    call ROUTINE
    inc dword [CALLS]
    jmp .again

%macro routine 1
    jmp short %%body
    dw ROUTINE_LEN          ; the packet's length
%%body:
    mov word [VALUE], %1
    ret
%endmacro

ROUTINE_LEN equ 0x20

    times 0x100 - ($ - $$) db 0x90
ROUTINE:                    ; 0000:7D00
    routine 0x1111
    times 0x140 - ($ - $$) db 0x90
    routine 0x2222          ; 0000:7D40
    times 0x180 - ($ - $$) db 0x90
    routine 0x3333          ; 0000:7D80
    times 0x1C0 - ($ - $$) db 0x90
