; Guest for the EMS board's end-to-end test, loaded at 0000:7C00 and run in
; V86 mode under klvd with board 0 (ports 0x208-0x209, page registers at
; 0x208 + k * 0x4000, frame base 0xD000) bound. It reads the frames before
; and after page-register writes and stores what it saw in low memory, where
; the test reads it.
bits 16
org 0x7C00

RESULTS     equ 0x0600      ; words, in order
DONE        equ 0x06F0      ; word 0xD0DE once done
BASE        equ 0x208
REG0        equ BASE
REG1        equ BASE + 0x4000
REG2        equ BASE + 0x8000
COUNT       equ BASE + 1

entry:
    xor ax, ax
    mov ds, ax
    mov es, ax
    cld
    mov di, RESULTS
    mov dx, COUNT
    in ax, dx                   ; [0] the board's page count
    stosw
    mov dx, REG2
    mov ax, 0x7700
    in al, dx                   ; [1] a byte IN of an empty register: 16 bits
    stosw
    mov bx, 0xD000
    mov fs, bx
    mov ax, [fs:0]              ; [2] frame 52 before any write: ordinary memory
    stosw
    mov ax, 5
    mov dx, REG2
    out dx, ax                  ; page 5 into frame 54 (0xD8000)
    mov bx, 0xD800
    mov fs, bx
    mov ax, [fs:0]              ; [3] page 5's first word
    stosw
    mov word [fs:2], 0xBEEF     ; lands in page 5 of the image
    mov ax, 3
    mov dx, REG0
    out dx, ax                  ; page 3 into frame 52
    mov bx, 0xD000
    mov fs, bx
    mov ax, [fs:0]              ; [4] page 3's first word
    stosw
    mov ax, 5
    mov dx, REG2
    out dx, ax                  ; the same page again
    mov bx, 0xD800
    mov fs, bx
    mov ax, [fs:2]              ; [5] still page 5: the word written
    stosw
    mov dx, REG2
    in ax, dx                   ; [6] register 2 reads 5
    stosw
    mov ax, 0xFFFF
    out dx, ax                  ; no page: the EMS window
    mov ax, [fs:0]              ; [7] the window's first word
    stosw
    mov dx, REG2
    in ax, dx                   ; [8] register 2 reads 0xFFFF
    stosw
    mov dx, COUNT
    mov ax, 56
    out dx, ax                  ; frame base 0xE000
    mov ax, 7
    mov dx, REG1
    out dx, ax                  ; page 7 into frame 57 (0xE4000)
    mov bx, 0xE400
    mov fs, bx
    mov ax, [fs:0]              ; [9] page 7's first word
    stosw
    mov bx, 0xD000
    mov fs, bx
    mov ax, [fs:0]              ; [10] frame 52 keeps page 3
    stosw
    mov word [DONE], 0xD0DE
idle_forever:
    sti
.again:
    xor dx, dx
    mov ax, req_idle
    mov bx, 0xC0DE
    db 0x0F, 0x00, 0x00
    jmp .again

req_idle: dw 0x0100

    times 0x200-($-$$) db 0
