; Guest for the device benchmark, loaded at 0000:7C00 and run in V86 mode
; under klvd. Each entry loops forever, counting its rounds in the dword at
; 0x900: an OUT to a port nobody claims, a byte out of COM1 (waiting for
; the transmitter as a driver does), a write of EMS page register 0 that
; switches between pages 0 and 1.
bits 16
org 0x7C00

COUNT       equ 0x0900
FREE_PORT   equ 0x0380
COM1        equ 0x3F8
EMS_REG0    equ 0x208

setup:
    xor ax, ax
    mov ds, ax
    mov es, ax
    mov dword [COUNT], 0
    ret

    times 0x40 - ($ - $$) db 0x90
free_port_entry:                ; 0000:7C40
    call setup
    mov dx, FREE_PORT
.again:
    out dx, al
    inc dword [COUNT]
    jmp .again

    times 0x80 - ($ - $$) db 0x90
com1_entry:                     ; 0000:7C80
    call setup
    mov bl, 'a'
.wait:
    mov dx, COM1 + 5
    in al, dx
    test al, 0x20
    jz .wait
    mov dx, COM1
    mov al, bl
    out dx, al
    inc bl
    inc dword [COUNT]
    jmp .wait

    times 0xC0 - ($ - $$) db 0x90
ems_entry:                      ; 0000:7CC0
    call setup
    mov dx, EMS_REG0
    xor bx, bx
.again:
    mov ax, bx
    out dx, ax
    xor bx, 1
    inc dword [COUNT]
    jmp .again

    times 0x100 - ($ - $$) db 0
