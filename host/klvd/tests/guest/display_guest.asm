; Guest for the display and CMOS end-to-end tests, loaded at 0000:7C00 and
; run in V86 mode under klvd. Each entry waits for the test's go values at
; GO (idling; the test raises IRQ 5 to wake it), writes text and registers,
; and leaves its results in low memory, where the test reads them through
; the shared image.
bits 16
org 0x7C00

GO          equ 0x0500      ; word: the step the test allows
RES         equ 0x0600      ; +0 ready, +2.. steps done (DONE each), +16.. values
DONE        equ 0xD0DE

; ---- entry 1 (0000:7C00): CGA text and registers ----
cga_entry:
    call setup
    mov ax, 0xB800
    mov es, ax
    mov cx, 1
    call wait_go
    mov si, hello               ; page 0: "HELLO" from cell 0
    xor di, di
    mov cx, 5
    mov ah, 0x07
.text:
    lodsb
    stosw
    loop .text
    mov word [es:0x2000], 0x0758 ; page 2: 'X'
    mov word [RES+2], DONE
.spin:                          ; busy: no idle, no trap
    cmp word [GO], 2
    jne .spin
    mov word [es:0x1000], 0x0759 ; page 1: 'Y'
    mov word [RES+4], DONE
    mov cx, 3
    call wait_go
    mov dx, 0x3D4               ; CRTC 10 := 0x0E
    mov al, 10
    out dx, al
    inc dx
    mov al, 0x0E
    out dx, al
    dec dx
    mov al, 20                  ; index 20 is refused: the index stays 10
    out dx, al
    mov dx, 0x3D8
    mov al, 0x09
    out dx, al                  ; mode control
    mov dx, 0x3D9
    mov al, 0x3F
    out dx, al                  ; colour select
    xor ax, ax
    mov es, ax
    mov di, RES+16              ; three status reads through the adapter
    mov dx, 0x3DA
    insb
    insb
    insb
    mov dx, 0xA00               ; the cursor service: row byte 0x01, column byte 0x50
    mov ax, 0x0150
    out dx, al
    mov dx, 0xA04               ; the guest's code page
    mov ax, 437
    out dx, al
    mov al, 0x14                ; the equipment byte through the CMOS ports
    out 0x70, al
    in al, 0x71
    mov [RES+20], al
    mov word [RES+6], DONE
    jmp idle_forever

hello: db "HELLO"

; Common start: segments 0, IRQ 5 unmasked, interrupts on.
setup:
    xor ax, ax
    mov ds, ax
    mov es, ax
    cld
    mov word [0x0D*4], irq5
    mov word [0x0D*4+2], 0
    mov al, 0xDF
    out 0x21, al
    mov al, 0x34                ; counter 0 at 100 Hz: the clock's callout every tick
    out 0x43, al
    mov ax, 11932
    out 0x40, al
    mov al, ah
    out 0x40, al
    sti
    mov word [RES+0], DONE
    ret

; Idles until GO holds CX.
wait_go:
    cmp [GO], cx
    je .done
    call idle
    jmp wait_go
.done:
    ret

idle:
    push ax
    push bx
    push dx
    xor dx, dx
    mov ax, req_idle
    mov bx, 0xC0DE
    db 0x0F, 0x00, 0x00
    pop dx
    pop bx
    pop ax
    ret

idle_forever:
    call idle
    jmp idle_forever

irq5:
    push ax
    mov al, 0x20
    out 0x20, al
    pop ax
    iret

req_idle: dw 0x0100
req_server_wait: dw 0x0101

; ---- entry 2 (0000:7D00): VGA registers and graphics modes ----
    times 0x100 - ($ - $$) db 0x90
vga_entry:
    call setup
    mov cx, 1
    call wait_go
    mov ax, 0xB800
    mov es, ax
    mov word [es:0x0000], 0x1F56 ; 'V' on page 0 of 0xB8000 (bit 8 from 0xB0000)
    mov word [es:0x3000], 0x1F57 ; 'W' on page 3 of it (bit 11)
    mov word [RES+2], DONE
    mov cx, 2
    call wait_go
    xor ax, ax
    mov es, ax
    mov di, RES+16
    mov dx, 0x3DA
    insb                        ; input status 1 (resets the flip-flop)
    mov dx, 0x3C0
    mov al, 0x01
    out dx, al                  ; attribute index 1
    mov al, 0x3F
    out dx, al                  ; attribute 1 := 0x3F
    mov al, 0x02
    out dx, al                  ; index 2: the flip-flop is at the index again
    mov dx, 0x3C8
    xor al, al
    out dx, al                  ; DAC write index 0
    inc dx
    mov al, 63
    out dx, al
    xor al, al
    out dx, al
    out dx, al                  ; entry 0: bright red, write index 1
    mov dx, 0x3C4
    mov ax, 0x0F02
    out dx, ax                  ; a word: sequencer index 2, then register 2 := 0x0F
    mov dx, 0x3C2
    mov al, 0x66
    out dx, al                  ; miscellaneous output: CRTC at 0x3B4
    mov dx, 0x3B4
    mov al, 10
    out dx, al
    inc dx
    mov al, 0x1F
    out dx, al                  ; CRTC 10 := 0x1F at 0x3B5
    mov dx, 0x3D4
    mov al, 11
    out dx, al
    inc dx
    mov al, 0x77
    out dx, al                  ; not at 0x3D5 now
    mov dx, 0xA00
    mov ax, 0x0203
    out dx, al                  ; the cursor service
    mov word [RES+4], DONE
    mov cx, 3
    call wait_go
    call graphics_on
    mov word [RES+6], DONE
    mov cx, 4
    call wait_go
    call graphics_off
    call graphics_on
    mov word [RES+8], DONE
    jmp idle_forever

; Graphics register 6: 0x01 graphics at 0xA0000 (map 0), 0x0E text.
graphics_on:
    mov dx, 0x3CE
    mov al, 6
    out dx, al
    inc dx
    mov al, 0x01
    out dx, al
    ret
graphics_off:
    mov dx, 0x3CE
    mov al, 6
    out dx, al
    inc dx
    mov al, 0x0E
    out dx, al
    ret

; ---- entry 3 (0000:7E00): the F86 server wait in a loop; counts the returns ----
    times 0x200 - ($ - $$) db 0x90
server_wait_entry:
    call setup
    mov word [RES+4], 0
.wait:
    xor dx, dx
    mov ax, req_server_wait
    mov bx, 0xC0DE
    db 0x0F, 0x00, 0x00
    inc word [RES+4]            ; the wait returned
    jmp .wait

; ---- entry 4 (0000:7F00): the CMOS clock and registers ----
    times 0x300 - ($ - $$) db 0x90
cmos_entry:
    call setup
    mov al, 0x8A                ; NMI bit and bit 6 dropped: register 0x0A
    out 0x70, al
    in al, 0x70
    mov [RES+16], al
    in al, 0x71
    mov [RES+17], al
    xor al, al                  ; seconds := 0 (the time base is now)
    out 0x70, al
    out 0x71, al
    mov al, 0x11                ; register 0x11 := 0x05 through the port
    out 0x70, al
    mov al, 0x05
    out 0x71, al
    mov al, 0x2E
    out 0x70, al
    in al, 0x71
    mov [RES+18], al            ; the checksum the port write left
    mov al, 0x2F
    out 0x70, al
    in al, 0x71
    mov [RES+19], al
    mov word [RES+2], DONE
    mov cx, 2
    call wait_go
    xor al, al
    out 0x70, al
    in al, 0x71
    mov [RES+20], al            ; seconds
    mov al, 2
    out 0x70, al
    in al, 0x71
    mov [RES+21], al            ; minutes
    mov al, 4
    out 0x70, al
    in al, 0x71
    mov [RES+22], al            ; hours
    mov word [RES+4], DONE
    jmp idle_forever

; ---- entry 5 (0000:8000): what DINIT left: CMOS 0x14 and the adapter's ports ----
    times 0x400 - ($ - $$) db 0x90
probe_entry:
    call setup
    mov al, 0x14
    out 0x70, al
    in al, 0x71
    mov [RES+16], al
    mov di, RES+17
    mov si, probe_ports
    mov cx, 5
.port:
    mov dx, [si]
    in al, dx
    mov [di], al
    inc di
    add si, 2
    loop .port
    mov word [RES+2], DONE
    jmp idle_forever

probe_ports: dw 0x3B4, 0x3BF, 0x3C4, 0x3CC, 0x3D4
