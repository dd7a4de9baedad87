; DOS-side code for the emulator tests, loaded at 0000:7C00 and run in V86
; mode. Entry 0 (7C00) executes an unknown opcode (0F FF) at once. Entry 1
; (7C20) executes UD2, which the test emulator steps over, stores the AX its
; return gave at 0000:0600 and a marker at 0000:0602, then the unknown opcode
; at 7C2F. Entry 2 (7C40) executes UD1 (0F B9), on which the test emulator faults
; in its own code.
bits 16
org 0x7C00

unknown_now:                        ; 7C00
    db 0x0F, 0xFF

    times 0x20 - ($ - $$) db 0x90
continue_past:                      ; 7C20
    xor ax, ax
    mov ds, ax
    ud2                             ; 7C24
    mov [0x600], ax
    mov word [0x602], 0xD0DE
unknown_later:                      ; 7C2F
    db 0x0F, 0xFF
    jmp $

    times 0x40 - ($ - $$) db 0x90
emulator_faults:                    ; 7C40
    db 0x0F, 0xB9, 0xC0             ; UD1
    jmp $

; Entry 3 (7C60): CLI behind a segment prefix, which the monitor does not
; emulate: the VM stops, and the emulator is told (fault 17).
    times 0x60 - ($ - $$) db 0x90
prefixed_cli:                       ; 7C60
    cs cli
    jmp $

; Entry 4 (7C80): runs on until the machine is reset (fault 20).
    times 0x80 - ($ - $$) db 0x90
until_reset:                        ; 7C80
    jmp $
