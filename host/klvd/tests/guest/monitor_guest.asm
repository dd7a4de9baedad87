; Guest for the monitor's end-to-end tests, loaded at 0000:7C00 and run in
; V86 mode under klvd. Each entry writes what it sees into low memory, where
; the test reads it through the shared image, then idles with the virtual IF
; on (F86 request 0x0100).
bits 16
org 0x7C00

FLAGS_OUT   equ 0x0600      ; entry 1: 16 bytes of results
PORTS_OUT   equ 0x0700      ; entry 2
IN_BUF      equ 0x0780      ; entry 2: REP INSB lands here
INTS_OUT    equ 0x0800      ; entry 3
BIOS_TICKS  equ 0x046C
TEST_PORT   equ 0x0300      ; the test module's range 0x300-0x307
FREE_PORT   equ 0x0380      ; nobody's

; ---- entry 1 (0000:7C00): CLI STI PUSHF POPF INT 21h IRET ----
flags_entry:
    call setup
    mov word [0x21*4], int21
    mov word [0x21*4+2], 0
    cli
    pushf
    pop word [FLAGS_OUT+0]      ; IF off after CLI
    sti
    pushf
    pop word [FLAGS_OUT+2]      ; IF on after STI
    push word 0x0002
    popf
    pushf
    pop word [FLAGS_OUT+4]      ; POPF turned it off
    push word 0x0202
    popf
    pushf
    pop word [FLAGS_OUT+6]      ; POPF turned it on
    mov ax, 0x1234
    int 0x21                    ; handler: flags at +8, AX 0x5678
    mov [FLAGS_OUT+10], ax
    pushf
    pop word [FLAGS_OUT+12]     ; IRET gave IF back
    cli
    int 0x21
    pushf
    pop word [FLAGS_OUT+14]     ; IRET keeps it off
    mov word [FLAGS_OUT+16], 0xD0DE
    jmp idle_forever

int21:
    push ax
    pushf
    pop word [FLAGS_OUT+8]      ; INT cleared IF
    pop ax
    mov ax, 0x5678
    iret

; Common start: segments 0, stack below the load address.
setup:
    xor ax, ax
    mov ds, ax
    mov es, ax
    cld
    ret

idle_forever:
    sti
.again:
    xor dx, dx
    mov ax, req_idle
    mov bx, 0xC0DE
    db 0x0F, 0x00, 0x00
    jmp .again

req_idle: dw 0x0100

; ---- entry 2 (0000:7D00): IN, OUT, REP OUTSB, REP INSB ----
    times 0x100 - ($ - $$) db 0x90
ports_entry:
    call setup
    mov dx, TEST_PORT
    in al, dx                   ; one byte from the module
    mov [PORTS_OUT+0], al
    mov al, 0x11
    out dx, al
    inc dx
    mov ax, 0x3344
    out dx, ax                  ; a word to port 0x301
    mov si, hello
    mov cx, 5
    rep outsb                   ; five bytes to 0x301
    mov [PORTS_OUT+2], cx       ; CX counted down to 0
    mov [PORTS_OUT+4], si
    mov di, IN_BUF
    mov cx, 4
    rep insb                    ; four bytes from 0x301
    mov [PORTS_OUT+6], cx
    mov [PORTS_OUT+8], di
    mov cx, 0
    rep insb                    ; CX 0: nothing moves
    mov [PORTS_OUT+10], di
    mov dx, FREE_PORT
    in al, dx                   ; nobody's port floats high
    mov [PORTS_OUT+12], al
    in ax, dx
    mov [PORTS_OUT+14], ax
    mov al, 0x99
    out dx, al                  ; and a write to it vanishes
    mov word [PORTS_OUT+16], 0xD0DE
    jmp idle_forever

hello: db "HELLO"

; ---- entry 3 (0000:7E00): interrupts from the host and the timer ----
    times 0x200 - ($ - $$) db 0x90
ints_entry:
    call setup
    mov word [0x08*4], irq0
    mov word [0x08*4+2], 0
    mov word [0x0D*4], irq5
    mov word [0x0D*4+2], 0
    mov word [0x0C*4], irq4
    mov word [0x0C*4+2], 0
    mov dword [BIOS_TICKS], 0
    mov al, 0xDE                ; IRQ 0 and 5 unmasked
    out 0x21, al
    mov al, 0x34                ; counter 0, rate generator
    out 0x43, al
    mov ax, 11932               ; 100 interrupts a second
    out 0x40, al
    mov al, ah
    out 0x40, al
    mov word [INTS_OUT+6], 0xD0DE
    sti
.idle:
    xor dx, dx
    mov ax, req_idle
    mov bx, 0xC0DE
    db 0x0F, 0x00, 0x00
    inc word [INTS_OUT+4]       ; woken
    jmp .idle

irq0:
    push ax
    inc dword [BIOS_TICKS]
    inc word [INTS_OUT+0]
    mov al, 0x20
    out 0x20, al
    pop ax
    iret

irq4:
    push ax
    inc word [INTS_OUT+8]       ; masked: never taken
    mov al, 0x20
    out 0x20, al
    pop ax
    iret

irq5:
    push ax
    inc word [INTS_OUT+2]
    mov al, 0x20
    out 0x20, al
    pop ax
    iret

; ---- entry 4 (0000:7F00): port I/O round trips for the benchmark ----
LOOP_COUNT  equ 0x0900      ; dword, counts loop rounds
    times 0x300 - ($ - $$) db 0x90
port_loop_entry:
    call setup
    mov dword [LOOP_COUNT], 0
    mov dx, FREE_PORT
.again:
    out dx, al                  ; one trap through the I/O monitor
    inc dword [LOOP_COUNT]
    jmp .again

; ---- entry 5 (0000:7F80): CLI/STI for the benchmark ----
    times 0x380 - ($ - $$) db 0x90
cli_sti_entry:
    call setup
    mov dword [LOOP_COUNT], 0
.again:
    cli                         ; two traps a round
    sti
    inc dword [LOOP_COUNT]
    jmp .again

; ---- entry 6 (0000:7FC0): idles with every line masked; counts wake-ups ----
    times 0x3C0 - ($ - $$) db 0x90
masked_idle_entry:
    call setup
    mov word [INTS_OUT+4], 0
    mov al, 0xFF
    out 0x21, al
    mov word [INTS_OUT+6], 0xD0DE
    sti
.idle:
    xor dx, dx
    mov ax, req_idle
    mov bx, 0xC0DE
    db 0x0F, 0x00, 0x00
    inc word [INTS_OUT+4]       ; woken
    jmp .idle

; ---- entry 7 (0000:8000): 0F 00 00 without the marker: the host's trap ----
    times 0x400 - ($ - $$) db 0x90
host_trap_entry:
    call setup
    mov word [INTS_OUT+6], 0xD0DE
    xor bx, bx
    db 0x0F, 0x00, 0x00
    mov word [INTS_OUT+6], 0xBAD
.spin:
    jmp .spin

; ---- entry 8 (0000:8080): the F86 server wait in a loop; counts the returns ----
    times 0x480 - ($ - $$) db 0x90
server_wait_entry:
    call setup
    mov word [INTS_OUT+4], 0
    mov word [INTS_OUT+6], 0xD0DE
.wait:
    xor dx, dx
    mov ax, req_server_wait
    mov bx, 0xC0DE
    db 0x0F, 0x00, 0x00
    inc word [INTS_OUT+4]       ; the wait returned
    jmp .wait

req_server_wait: dw 0x0101

; ---- entry 9 (0000:8100): the 64 KB above 1 MB, through A20 ----
A20_OUT     equ 0x0A00      ; AX after INT 21h, DONE, the return IP
HMA_SEG     equ 0xFFFF      ; FFFF:0010 is linear 0x100000
    times 0x500 - ($ - $$) db 0x90
a20_entry:
    call setup
    mov word [0x21*4], a20_int21
    mov word [0x21*4+2], 0
    mov word [A20_OUT+4], a20_back
    mov ax, HMA_SEG
    mov es, ax
    mov word [es:0x0010], 0xA20A
    cli
    mov ss, ax
    mov sp, 0x0C10              ; linear 0x100C00: the monitor pushes there
    sti
    mov ax, 0x1111
    int 0x21
a20_back:
    xor bx, bx
    mov ss, bx
    mov sp, 0x7C00
    mov [A20_OUT+0], ax
    mov word [A20_OUT+2], 0xD0DE
    jmp idle_forever

a20_int21:
    mov ax, 0x2222
    iret

; ---- entry 10 (0000:8180): writes to a tracked range, each on a go ----
TRACK_OUT   equ 0x0A40      ; +0 ready, +2 first writes done, +4 second write done
TRACK_GO    equ 0x0A50      ; the test sets 1, then 2
TRACK_SEG   equ 0x2000      ; the tracked range starts at 0x20000
    times 0x580 - ($ - $$) db 0x90
track_entry:
    call setup
    mov word [0x0D*4], track_irq5
    mov word [0x0D*4+2], 0
    mov al, 0xDF                ; IRQ 5 unmasked
    out 0x21, al
    mov ax, TRACK_SEG
    mov es, ax
    mov word [TRACK_OUT+0], 0xD0DE
    sti
    mov cx, 1
    call track_wait
    mov byte [es:0x0000], 0x11  ; page 0 of the range
    mov byte [es:0x2004], 0x22  ; page 2
    mov word [TRACK_OUT+2], 0xD0DE
    mov cx, 2
    call track_wait
    mov byte [es:0x0008], 0x33  ; page 0 again
    mov word [TRACK_OUT+4], 0xD0DE
    jmp idle_forever

; Idles until TRACK_GO holds CX.
track_wait:
    cmp [TRACK_GO], cx
    je .done
    xor dx, dx
    mov ax, req_idle
    mov bx, 0xC0DE
    db 0x0F, 0x00, 0x00
    jmp track_wait
.done:
    ret

track_irq5:
    push ax
    mov al, 0x20
    out 0x20, al
    pop ax
    iret

; ---- entry 11 (0000:8200): a debugger's single-step trace ----
; Five instructions traced after a POPF and five after an IRET that set TF;
; the INT 1 handler records each CS:IP it is entered with and clears TF in
; the frame after the fifth. Some of the traced instructions trap to the
; monitor themselves (PUSHF, STI, OUT), the others run on the CPU.
TRACE_OUT   equ 0x0B00      ; +0 entries recorded, +2 steps left, +4 CS:IP pairs (16 at most)
TRACE_WANT  equ 0x0B50      ; the IPs each trap should see, in order (10 words)
TRACE_DONE  equ 0x0B70
    times 0x600 - ($ - $$) db 0x90
trace_entry:
    call setup
    mov word [0x01*4], trace_int1
    mov word [0x01*4+2], 0
    mov word [TRACE_OUT+0], 0
    mov di, TRACE_WANT
    mov si, trace_want
    mov cx, 10
    rep movsw
    mov dx, FREE_PORT
    mov word [TRACE_OUT+2], 5
    pushf
    pop ax
    or ax, 0x100
    push ax
    popf                        ; TF on: the trap comes after the next instruction
.p1: nop
.p2: pushf
.p3: pop ax
.p4: sti
.p5: inc bx
.p6: mov word [TRACE_OUT+2], 5
    pushf
    pop ax
    or ax, 0x100
    push ax
    push cs
    push word .i1
    iret                        ; TF on again, at .i1
.i1: inc bx
.i2: out dx, al
.i3: pushf
.i4: popf
.i5: nop
.i6: mov word [TRACE_DONE], 0xD0DE
    jmp idle_forever

trace_want: dw trace_entry.p2, trace_entry.p3, trace_entry.p4, trace_entry.p5, trace_entry.p6
            dw trace_entry.i2, trace_entry.i3, trace_entry.i4, trace_entry.i5, trace_entry.i6

trace_int1:
    push bp
    mov bp, sp
    push ax
    push bx
    mov bx, [TRACE_OUT+0]
    cmp bx, 16
    jae .full
    shl bx, 2
    mov ax, [bp+2]
    mov [TRACE_OUT+4+bx], ax    ; IP
    mov ax, [bp+4]
    mov [TRACE_OUT+6+bx], ax    ; CS
.full:
    inc word [TRACE_OUT+0]
    dec word [TRACE_OUT+2]
    jnz .more
    and word [bp+6], 0xFEFF     ; the fifth step: TF off in the frame
.more:
    pop bx
    pop ax
    pop bp
    iret

; ---- entry 12 (0000:8300): a wait for the vertical retrace ----
RETRACE_OUT equ 0x0B80      ; +0 the status seen set, +2 seen clear, +4 DONE
    times 0x700 - ($ - $$) db 0x90
retrace_entry:
    call setup
    mov dx, 0x3DA
.set:
    in al, dx
    test al, 0x08
    jz .set
    mov [RETRACE_OUT+0], al
.clear:
    in al, dx
    test al, 0x08
    jnz .clear
    mov [RETRACE_OUT+2], al
    mov word [RETRACE_OUT+4], 0xD0DE
    jmp idle_forever
