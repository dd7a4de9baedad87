; A DOS memory image for the disk server's end-to-end session: it sends the
; floppy driver's INT 13h requests for drive 0 (A:) through the packet device
; at port 0x600, an RM switch type 7 packet each (one as a BXP packet of the
; floppy driver), keeps every answered request record, checks that the
; sector it wrote reads back, writes what it read and the records to the
; last sectors of the medium and ends the session with the exit request
; (code 0). It polls the packet status and takes no interrupts. Loaded at
; guest 0, so a packet's physical address is its offset in this file.
;
; Sectors by LBA (2 heads, 18 sectors a track): 0 the boot sector, 1 the
; first FAT sector, 19 the root directory, 33 the first data cluster;
; 2876 the records, 2877-2879 the copies of sectors 0, 19 and 1.
%include "boot_header.inc"
PORT     equ 0x0600
ST_BUSY  equ 1
ST_DONE  equ 2
ST_REFUSED equ 3
PKT      equ 0x8000                 ; one 128-byte slot a request
NPKT     equ 15
BUF_A    equ 0x20000                ; sector 0
BUF_B    equ 0x20200                ; sector 19
BUF_C    equ 0x20400                ; sector 33 read back
BUF_D    equ 0x20600                ; sector 1, by the BXP packet
MSG      equ 0xA000                 ; the sector the guest writes
RECORDS  equ 0xA200                 ; 32 bytes a request: its record after the answer
CHECK    equ RECORDS + 15 * 32      ; "CMP" and 1 when sector 33 read back as written

code:
        cli                             ; the vectors are this image's zeros: no interrupts
        mov al, 0xFF
        out 0x21, al
        out 0xA1, al
        xor ax, ax
        mov ds, ax
        mov es, ax
        cld
        xor bx, bx                      ; request index
.next:
        cmp bx, NPKT - 1                ; the last request writes the records
        je .records
        call request
        inc bx
        cmp bx, 8                       ; sector 33 has been read back by now
        jne .next
        call compare
        jmp .next
.records:
        call request                    ; its own record cannot be in the sector it writes
        mov eax, exit_packet
        mov dx, PORT
        out dx, eax
.wait:                                  ; the server ends the session meanwhile
        mov bx, 0xC0DE
        mov dx, cs
        xor eax, eax
        mov ax, idle_request - 0x7000
        db 0x0F, 0x00, 0x00             ; F86 request: idle
        jmp .wait

; Sends request BX, again until the server has taken it, and keeps its
; answered record (packet bytes 20-51, the final port status in its last byte).
request:
        push bx
        movzx eax, bx
        shl eax, 7
        add eax, PKT
        mov si, ax
.again:
        mov eax, esi
        and eax, 0xFFFF
        mov dx, PORT
        out dx, eax
        mov dx, PORT+2
.poll:
        in al, dx
        cmp al, ST_BUSY
        je .poll
        cmp al, ST_DONE                 ; until the server's stream is bound the port
        je .answered                    ; answers all ones (or 4 while it has none)
        cmp al, ST_REFUSED
        jne .again
.answered:
        mov [si + 51], al
        shl bx, 5
        lea di, [RECORDS + bx]
        add si, 20
        mov cx, 32
        rep movsb
        pop bx
        ret

compare:
        push bx
        mov ax, BUF_C >> 4
        mov es, ax
        xor di, di
        mov si, MSG
        mov cx, 512
        repe cmpsb
        sete al
        xor bx, bx
        mov es, bx
        mov dword [CHECK], 'CMP'
        mov [CHECK + 3], al
        pop bx
        ret

idle_request:
        dw 0x0100

; An RM switch type 7 request: the caller's AH, AL, CH, CL, DH, DL and the
; real-mode address of its EDDS (0 for none).
%macro INT13 7
        dw 0, 52                        ; driver id RM, length
        dd 0                            ; event
        times 8 db 0
        dd 0                            ; no inline data
        dw 7                            ; switch type: floppy
        db 0, 0                         ; function, drive: set from the registers
        dd 0
        dd %7                           ; address of the EDDS
        dw 0, 0                         ; count, status (the caller's DS)
        db %2, %1                       ; AL, AH
        db 0, 0                         ; BL, BH
        db %4, %3                       ; CL, CH
        db %6, %5                       ; DL, DH
        dw 0, 0, 0                      ; SI, DI, ES
        db 0, 0                         ; CF; the port status is kept here
        times 128 - 52 db 0
%endmacro

; ---- the requests, 128 bytes each from PKT ----
        times PKT - ($ - $$) db 0
        INT13 0x08, 0, 0, 0, 0, 0, 0                    ;  0 the drive parameters before the first open
        INT13 0x02, 1, 0, 1, 0, 0, 0x09000000           ;  1 sector 0: the change is reported first
        INT13 0x02, 1, 0, 1, 0, 0, 0x09000000           ;  2 sector 0 into BUF_A
        INT13 0x02, 1, 0, 2, 1, 0, 0x09040000           ;  3 sector 19 into BUF_B
        INT13 0x02, 1, 0, 19, 0, 0, 0x09000000          ;  4 sector 19 of a track of 18
        INT13 0x02, 1, 0, 1, 2, 0, 0x09000000           ;  5 head 2 of 2
        INT13 0x03, 1, 0, 16, 1, 0, 0x09080000          ;  6 write MSG to sector 33
        INT13 0x02, 1, 0, 16, 1, 0, 0x090C0000          ;  7 read sector 33 into BUF_C
        INT13 0x0C, 0, 0, 0, 0, 0, 0                    ;  8 a function the floppy BIOS has not
bxp_request:                                            ;  9 sector 1 into BUF_D: the BXP floppy packet
        dw 3, 76                        ; driver id: the floppy driver, length
        dd 2                            ; event: standard packet
        times 8 db 0
        dd 32                           ; inline: the request record
        dw 0
        db 0, 0
        dd 0
        dd 0
        dw 0, 0
        db 1, 0x02                      ; AL 1, AH 02h
        db 0, 0
        db 2, 0                         ; CL sector 2, CH cylinder 0
        db 0, 0                         ; DL drive 0, DH head 0
        dw 0, 0, 0
        db 0, 0
        dd 0, 0                         ; EDDS: region size, offset
        dw 0, 0, 1, 1                   ; segment, reserved, available, used
        dd BUF_D, 512
        times 128 - ($ - bxp_request) db 0
        INT13 0x03, 3, 79, 16, 1, 0, 0x09100000         ; 10 sectors 0, 19 and 1 to 2877-2879
        INT13 0x15, 0, 0, 0, 0, 0, 0                    ; 11 the drive type
        INT13 0x01, 0, 0, 0, 0, 0, 0                    ; 12 the last status
        INT13 0x08, 0, 0, 0, 0, 0, 0                    ; 13 the drive parameters, now that it is open
        INT13 0x03, 1, 79, 15, 1, 0, 0x09140000         ; 14 the records to sector 2876

; ---- the EDDS lists, 64 bytes each from 0x9000 ----
%macro EDDS1 2
        dd 0, 0
        dw 0, 0, 1, 1
        dd %1, %2
        times 64 - 24 db 0
%endmacro
        times 0x9000 - ($ - $$) db 0
        EDDS1 BUF_A, 512                ; 0900:0000
        EDDS1 BUF_B, 512                ; 0904:0000
        EDDS1 MSG, 512                  ; 0908:0000
        EDDS1 BUF_C, 512                ; 090C:0000
        dd 0, 0                         ; 0910:0000: three regions
        dw 0, 0, 3, 3
        dd BUF_A, 512, BUF_B, 512, BUF_D, 512
        times 64 - 40 db 0
        EDDS1 RECORDS, 512              ; 0914:0000

; ---- the exit request ----
        times 0x9800 - ($ - $$) db 0
exit_packet:
        dw 0                            ; driver id: RM
        dw 26                           ; length
        dd 0                            ; event
        times 8 db 0
        dd 0                            ; no inline data
        dw 1                            ; switch type: exit
        dw 0                            ; error type
        dw 0                            ; exit code

; ---- the sector the guest writes ----
        times MSG - ($ - $$) db 0
%rep 8
        db 'WRITTEN THROUGH INT 13H BY THE GUEST, 64 BYTES A LINE .......', 13, 10, 0
%endrep
        times RECORDS + 512 - ($ - $$) db 0
