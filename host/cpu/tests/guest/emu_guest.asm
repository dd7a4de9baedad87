; DOS-side program for the emulator test, loaded at 1000:0000: an invalid
; opcode the emulator steps over (its INT 22h return gives AX), then an
; instruction the monitor cannot handle, which stops the VM.
bits 16
org 0

start:
    mov ax, cs
    mov ds, ax
    ud2                                 ; to the emulator, which skips it
    mov [0x300], ax                     ; AX from the emulator's return block
    cs hlt                              ; prefixed HLT: not handled, the VM stops
    jmp $
