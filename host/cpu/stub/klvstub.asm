; Ring-0 firmware of the qemu CPU back end.
;
; Runs from the reset vector: builds its GDT, IDT (every vector), TSS (I/O
; bitmap trapping every port), LDT slot and page tables, turns paging on and
; reports ready through the mailbox. Every exception or interrupt that comes
; from guest code stores the trap frame in the mailbox, notifies the host,
; waits for it, reloads the (possibly changed) frame and returns with IRETD.

%include "layout.inc"

%define ROM_BASE 0xFFFF0000
%define MBX (STUB_LIN + MBX_PHYS)
%define STACK_TOP (STUB_LIN + STACK_TOP_PHYS)

bits 32
org ROM_BASE

; ---- vector entries: push a zero error code where the CPU gives none ----
%macro ENTRY 1
entry_%1:
%if (%1 == 8) || (%1 >= 10 && %1 <= 14) || (%1 == 17)
%else
    push dword 0
%endif
    push dword %1
    jmp trap_common
%endmacro

%assign v 0
%rep 256
ENTRY v
%assign v v+1
%endrep

entry_table:
%assign v 0
%rep 256
    dd entry_ %+ v
%assign v v+1
%endrep

; Frame on the stack (lowest first): error, trap, EDI, ESI, EBP, ESP(kernel),
; EBX, EDX, ECX, EAX, ES, DS, EIP, CS, EFLAGS, [ESP, SS, [ES, DS, FS, GS]].
trap_common:
    sub esp, 40
    mov [esp+36], eax
    mov eax, [esp+40]
    mov [esp+4], eax
    mov eax, [esp+44]
    mov [esp], eax
    mov [esp+32], ecx
    mov [esp+28], edx
    mov [esp+24], ebx
    lea eax, [esp+48]
    mov [esp+20], eax
    mov [esp+16], ebp
    mov [esp+12], esi
    mov [esp+8], edi
    xor eax, eax
    mov ax, es
    mov [esp+40], eax
    mov ax, ds
    mov [esp+44], eax
    mov ax, KDATA
    mov ds, ax
    mov es, ax
    cld
    mov ebx, [esp+4]
    test dword [esp+56], 0x20000
    jnz from_guest
    test byte [esp+52], 3
    jnz from_guest

; An event while the stub itself runs: interrupts are acknowledged and
; ignored (the wait loop re-checks the mailbox); anything else is fatal.
from_stub:
    cmp ebx, 2
    je restore_and_iret
    cmp ebx, 10                         ; #TS, #NP, #SS, #GP while resuming the guest
    jb .not_resume
    cmp ebx, 13
    ja .not_resume
    mov eax, [esp+48]
    mov edx, RESUME_AT_ES
    cmp eax, rst_es
    je resume_fault
    mov edx, RESUME_AT_DS
    cmp eax, rst_ds
    je resume_fault
    mov edx, RESUME_AT_IRET
    cmp eax, rst_iret
    je resume_fault
.not_resume:
    cmp ebx, IRQ_BASE
    jb fatal
    cmp ebx, IRQ_BASE + 16
    jae fatal
    call ack_irq
    jmp restore_and_iret

from_guest:
    cmp ebx, 2
    je .nmi
    cmp ebx, VEC_SERIAL
    je .serial
    cmp ebx, VEC_TIMER
    je .timer
    cmp ebx, IRQ_BASE
    jb .trap
    cmp ebx, IRQ_BASE + 16
    jb .other_irq
.trap:
    mov eax, cr2
    mov [MBX + MB_FAULT_ADDR], eax
    mov eax, EXIT_TRAP
    jmp report
.serial:
    call ack_irq
.nmi:
    cmp dword [MBX + MB_KICK], 0
    je restore_and_iret
    mov eax, EXIT_KICK
    jmp report
.timer:
    call ack_irq
    mov eax, EXIT_TIMER
    jmp report
.other_irq:
    call ack_irq
    jmp restore_and_iret

; eax = exit kind; the frame is at esp.
report:
    mov [MBX + MB_EXIT_KIND], eax
    mov esi, esp
    mov edi, MBX + MB_FRAME
    mov ecx, 21
    rep movsd
    call publish_and_wait
    call apply_commands
    ; fall through

; Return to the guest with the frame the host left in the mailbox.
resume_frame:
    mov eax, [MBX + MB_FRAME + 56]
    mov ecx, 21
    test eax, 0x20000
    jnz .copy
    mov ecx, 17
    test byte [MBX + MB_FRAME + 52], 3
    jz bad_frame
.copy:
    lea eax, [ecx*4]
    mov esp, STACK_TOP
    sub esp, eax
    mov esi, MBX + MB_FRAME
    mov edi, esp
    rep movsd
    or dword [esp+56], 0x200            ; the real IF of guest code stays set
    cmp dword [MBX + MB_KICK], 0        ; a kick that came while the stub ran
    je restore_and_iret
    mov eax, EXIT_KICK
    jmp report
restore_and_iret:
    mov edi, [esp+8]
    mov esi, [esp+12]
    mov ebp, [esp+16]
    mov ebx, [esp+24]
    mov edx, [esp+28]
    mov ecx, [esp+32]
    mov eax, [esp+40]
rst_es:
    mov es, ax
    mov eax, [esp+44]
rst_ds:
    mov ds, ax
    mov eax, [esp+36]
    add esp, 48
rst_iret:
    iretd

; A segment reload or the IRETD of a resume faulted: report the frame being
; resumed, with the fault's vector and error and where it struck (edx). The
; frame sits above the fault's 60 bytes; at the IRETD only its IRET part is
; left there and the registers are the ones the fault saved.
resume_fault:
    mov [MBX + MB_FAULT_ADDR], edx
    mov eax, [esp]
    mov [MBX + MB_FRAME], eax
    mov eax, [esp+4]
    mov [MBX + MB_FRAME + 4], eax
    lea esi, [esp+60]
    cmp edx, RESUME_AT_IRET
    je .iret_part
    mov ecx, 15
    test dword [esi+56], 0x20000
    jz .regs_and_iret_part
    mov ecx, 19
.regs_and_iret_part:
    add esi, 8
    mov edi, MBX + MB_FRAME + 8
    rep movsd
    jmp .report
.iret_part:
    mov ecx, 5
    test dword [esi+8], 0x20000
    jz .copy_iret_part
    mov ecx, 9
.copy_iret_part:
    mov edi, MBX + MB_FRAME + 48
    rep movsd
    lea esi, [esp+8]
    mov edi, MBX + MB_FRAME + 8
    mov ecx, 10
    rep movsd
.report:
    mov esp, STACK_TOP
    mov dword [MBX + MB_EXIT_KIND], EXIT_RESUME_FAULT
    call publish_and_wait
    call apply_commands
    jmp resume_frame

bad_frame:
    mov dword [MBX + MB_FRAME + 4], 0xFFFFFFFF
    jmp fatal_report

; A fault inside the stub: report it and stop.
fatal:
    mov esi, esp
    mov edi, MBX + MB_FRAME
    mov ecx, 17
    rep movsd
fatal_report:
    mov dword [MBX + MB_EXIT_KIND], EXIT_FATAL
    call publish
.stop:
    cli
    hlt
    jmp .stop

; Bump the trap sequence number and wake the host when it sleeps.
publish:
    mfence
    inc dword [MBX + MB_TRAP_SEQ]
    mfence
    cmp dword [MBX + MB_HOST_WAIT], 0
    je .done
    mov dx, COM1
    mov al, 1
    out dx, al
.done:
    ret

publish_and_wait:
    call publish
; Spin a while on the resume number, then sleep until a byte on the serial line.
wait_resume:
    mov ecx, [MBX + MB_SPIN_LIMIT]
.spin:
    mov eax, [MBX + MB_RESUME_SEQ]
    cmp eax, [MBX + MB_TRAP_SEQ]
    je .done
    cmp dword [MBX + MB_GUEST_HALT], 0
    jne .sleep
    pause
    dec ecx
    jnz .spin
.sleep:
    mov dword [MBX + MB_GUEST_WAIT], 1
    ; The translator drops MFENCE with one vCPU; a port write takes QEMU's
    ; global lock, which orders the store above before the load below.
    out 0x80, al
    mov eax, [MBX + MB_RESUME_SEQ]
    cmp eax, [MBX + MB_TRAP_SEQ]
    je .woken
    sti
    hlt
    cli
.woken:
    mov dword [MBX + MB_GUEST_WAIT], 0
    mov eax, [MBX + MB_RESUME_SEQ]
    cmp eax, [MBX + MB_TRAP_SEQ]
    jne wait_resume
.done:
    mfence
    ret

; Drain the serial line and end the interrupt at the 8259s.
ack_irq:
    push eax
    push edx
.drain:
    mov dx, COM1 + 5
    in al, dx
    test al, 1
    jz .eoi
    mov dx, COM1
    in al, dx
    jmp .drain
.eoi:
    mov al, 0x20
    cmp ebx, IRQ_BASE + 8
    jb .master
    out 0xA0, al
.master:
    out 0x20, al
    pop edx
    pop eax
    ret

; Work the host asked for before this resume.
apply_commands:
    mov eax, [MBX + MB_COMMANDS]
    test eax, eax
    jz .done
    mov dword [MBX + MB_COMMANDS], 0
    test eax, CMD_INVALIDATE
    jz .no_inv
    push eax
    call invalidate_ranges
    pop eax
.no_inv:
    test eax, CMD_TIMER
    jz .no_timer
    push eax
    call program_timer
    pop eax
.no_timer:
    test eax, CMD_FLUSH_TLB
    jz .done
    mov eax, cr3
    mov cr3, eax
.done:
    ret

; Rewrite every dword of each listed range (through the supervisor alias of
; the image) with an atomic no-op, so the translator drops stale code there.
invalidate_ranges:
    mov ebx, MBX + MB_INV_LIST
    mov ecx, [MBX + MB_INV_COUNT]
    mov dword [MBX + MB_INV_COUNT], 0
    cmp ecx, MB_INV_MAX
    jbe .next
    mov ecx, MB_INV_MAX
.next:
    test ecx, ecx
    jz .done
    mov esi, [ebx]                      ; image offset
    mov edx, [ebx+4]                    ; length
    add ebx, 8
    dec ecx
    test edx, edx
    jz .next
    mov eax, [MBX + MB_WINDOW_SIZE]
    cmp esi, eax
    jae .next
    sub eax, esi
    cmp edx, eax
    jbe .len_ok
    mov edx, eax
.len_ok:
    lea edx, [esi + edx + 3]
    and esi, ~3
    and edx, ~3
    add esi, ALIAS_LIN
    add edx, ALIAS_LIN
.dword:
    lock or dword [esi], 0
    add esi, 4
    cmp esi, edx
    jb .dword
    jmp .next
.done:
    ret

; PIT channel 0 at the divisor in the mailbox; 0 masks the timer line.
program_timer:
    mov ecx, [MBX + MB_TIMER_DIV]
    in al, 0x21
    or al, 1
    out 0x21, al
    test ecx, ecx
    jz .done
    mov al, 0x34
    out 0x43, al
    mov al, cl
    out 0x40, al
    mov al, ch
    out 0x40, al
    in al, 0x21
    and al, 0xFE
    out 0x21, al
.done:
    ret

; ---- start-up (32-bit, flat, paging off) ----
pm_start:
    mov ax, KDATA
    mov ds, ax
    mov es, ax
    mov ss, ax
    mov fs, ax
    mov gs, ax
    mov esp, STACK_TOP_PHYS
    cld

    ; GDT: the boot entries plus the TSS and the LDT slot
    mov edi, GDT_PHYS
    mov ecx, 1024
    xor eax, eax
    rep stosd
    mov esi, boot_gdt
    mov edi, GDT_PHYS
    mov ecx, 6
    rep movsd
    mov edi, GDT_PHYS + TSS_SEL
    mov eax, STUB_LIN + TSS_PHYS
    mov edx, TSS_LIMIT
    mov ecx, 0x89
    call write_descriptor
    mov edi, GDT_PHYS + LDT_SEL
    mov eax, STUB_LIN + LDT_PHYS
    mov edx, LDT_LIMIT
    mov ecx, 0x82
    call write_descriptor

    ; IDT: an interrupt gate for every vector
    mov esi, entry_table
    mov edi, IDT_PHYS
    mov ecx, 256
.gate:
    lodsd
    mov edx, eax
    and eax, 0xFFFF
    or eax, KCODE << 16
    stosd
    and edx, 0xFFFF0000
    or edx, 0x8E00
    mov eax, edx
    stosd
    loop .gate

    ; TSS with an I/O bitmap that traps every port
    mov edi, TSS_PHYS
    mov ecx, IOMAP_OFF / 4
    xor eax, eax
    rep stosd
    mov dword [TSS_PHYS + 4], STACK_TOP
    mov dword [TSS_PHYS + 8], KDATA
    mov word [TSS_PHYS + 102], IOMAP_OFF
    mov edi, TSS_PHYS + IOMAP_OFF
    mov ecx, 8192 + 4
    mov al, 0xFF
    rep stosb

    ; empty LDT
    mov edi, LDT_PHYS
    mov ecx, (LDT_LIMIT + 1) / 4
    xor eax, eax
    rep stosd

    call init_lapic
    call attach_image
    call build_page_tables

    mov eax, cr4
    or eax, 0x10                        ; PSE
    mov cr4, eax
    mov eax, PD_PHYS
    mov cr3, eax
    mov eax, cr0
    or eax, 0x80000000
    mov cr0, eax

    mov esp, STACK_TOP
    lgdt [ram_gdt_ptr]
    lidt [ram_idt_ptr]
    jmp KCODE:.reload
.reload:
    mov ax, KDATA
    mov ds, ax
    mov es, ax
    mov ss, ax
    xor ax, ax
    mov fs, ax
    mov gs, ax
    mov ax, TSS_SEL
    ltr ax
    mov ax, LDT_SEL
    lldt ax

    call init_pic
    call init_serial

    mov dword [MBX + MB_VERSION], VERSION
    mov dword [MBX + MB_EXIT_KIND], EXIT_READY
    mov dword [MBX + MB_MAGIC], MAGIC
    call publish_and_wait
    call apply_commands
    jmp resume_frame

; edi = descriptor, eax = base, edx = limit (bytes, < 1 MB), cl = access byte
write_descriptor:
    mov [edi], dx
    mov [edi+2], ax
    shr eax, 16
    mov [edi+4], al
    mov [edi+5], cl
    shr edx, 16
    and dl, 0x0F
    mov [edi+6], dl
    mov [edi+7], ah
    ret

; Find the ivshmem device on bus 0 and place its BAR 2 at BAR_PHYS.
attach_image:
    xor ebx, ebx                        ; device number << 11
.probe:
    mov eax, 0x80000000
    or eax, ebx
    call pci_read
    cmp eax, 0x11101AF4
    je .found
    add ebx, 1 << 11
    cmp ebx, 32 << 11
    jb .probe
    mov dword [MBX_PHYS + MB_EXIT_KIND], EXIT_FATAL
    mov dword [MBX_PHYS + MB_FRAME + 4], 0xFFFFFFFE
    inc dword [MBX_PHYS + MB_TRAP_SEQ]
.stop:
    hlt
    jmp .stop
.found:
    mov ecx, BAR_PHYS
    call place_bar2
    ; further devices (the emulator's area, the device memory) go where the
    ; host's list in the mailbox says, in the order they sit on the bus
    xor esi, esi
.probe_next:
    cmp esi, MB_BAR_NEXT_MAX
    jae .done
    mov ecx, [MBX_PHYS + MB_BAR_NEXT + esi * 4]
    test ecx, ecx
    jz .done
.probe_area:
    add ebx, 1 << 11
    cmp ebx, 32 << 11
    jae .done
    mov eax, 0x80000000
    or eax, ebx
    push ecx
    call pci_read
    pop ecx
    cmp eax, 0x11101AF4
    jne .probe_area
    call place_bar2
    inc esi
    jmp .probe_next
.done:
    ret

; ebx = device number << 11, ecx = address: BAR 2 (64-bit) there, memory on.
place_bar2:
    mov eax, 0x80000018
    or eax, ebx
    call pci_write
    mov eax, 0x8000001C
    or eax, ebx
    xor ecx, ecx
    call pci_write
    mov eax, 0x80000004
    or eax, ebx
    call pci_read
    or eax, 2                           ; memory space
    mov ecx, eax
    mov eax, 0x80000004
    or eax, ebx
    call pci_write
    ret

pci_read:                               ; eax = address -> eax = value
    mov dx, 0xCF8
    out dx, eax
    mov dx, 0xCFC
    in eax, dx
    ret

pci_write:                              ; eax = address, ecx = value
    mov dx, 0xCF8
    out dx, eax
    mov dx, 0xCFC
    mov eax, ecx
    out dx, eax
    ret

; Guest linear 0 .. image size -> the image, user pages; the whole window at
; ALIAS_LIN and the stub RAM and ROM in the top 8 MB, supervisor 4 MB pages.
build_page_tables:
    mov edi, PD_PHYS
    mov ecx, 1024
    xor eax, eax
    rep stosd
    mov ecx, [MBX_PHYS + MB_IMAGE_SIZE]
    add ecx, 0xFFF
    shr ecx, 12                         ; pages
    cmp ecx, PT_COUNT * 1024
    jbe .count_ok
    mov ecx, PT_COUNT * 1024
.count_ok:
    mov edi, PT_PHYS
    mov eax, BAR_PHYS | 7
    push ecx
.pte:
    stosd
    add eax, 0x1000
    loop .pte
    pop ecx
    mov ecx, PT_COUNT                   ; every page table, so the host can map any page
    mov edi, PD_PHYS
    mov eax, PT_PHYS | 7
.pde:
    stosd
    add eax, 0x1000
    loop .pde
    mov ecx, [MBX_PHYS + MB_WINDOW_SIZE]
    add ecx, 0x3FFFFF
    shr ecx, 22
    mov edi, PD_PHYS + (ALIAS_LIN >> 22) * 4
    mov eax, BAR_PHYS | 0x83
.alias:
    stosd
    add eax, 0x400000
    loop .alias
    mov dword [PD_PHYS + (STUB_LIN >> 22) * 4], 0x00000083
    mov dword [PD_PHYS + (ROM_LIN >> 22) * 4], ROM_LIN | 0x83
    ret

; The 8259 reaches the CPU through LINT0 (ExtINT), an NMI through LINT1.
init_lapic:
    mov dword [0xFEE000F0], 0x1FF       ; enabled, spurious vector 0xFF
    mov dword [0xFEE00350], 0x700       ; LINT0: ExtINT
    mov dword [0xFEE00360], 0x400       ; LINT1: NMI
    ret

init_pic:
    mov al, 0x11
    out 0x20, al
    out 0xA0, al
    mov al, IRQ_BASE
    out 0x21, al
    mov al, IRQ_BASE + 8
    out 0xA1, al
    mov al, 4
    out 0x21, al
    mov al, 2
    out 0xA1, al
    mov al, 1
    out 0x21, al
    out 0xA1, al
    mov al, 0xEF                        ; only the serial line
    out 0x21, al
    mov al, 0xFF
    out 0xA1, al
    ret

init_serial:
    mov dx, COM1 + 3
    mov al, 0x80
    out dx, al
    mov dx, COM1
    mov al, 1
    out dx, al
    inc dx
    xor al, al
    out dx, al
    mov dx, COM1 + 3
    mov al, 0x03
    out dx, al
    mov dx, COM1 + 2
    xor al, al                          ; no FIFO: one interrupt per byte
    out dx, al
    mov dx, COM1 + 4
    mov al, 0x0B
    out dx, al
    mov dx, COM1 + 1
    mov al, 0x01
    out dx, al
    mov dx, COM1 + 5
    in al, dx
    mov dx, COM1
    in al, dx
    ret

align 8
boot_gdt:
    dq 0
    dq 0x00CF9A000000FFFF                ; KCODE: flat 32-bit ring 0
    dq 0x00CF92000000FFFF                ; KDATA
boot_gdt_end:
boot_gdt_ptr:
    dw boot_gdt_end - boot_gdt - 1
    dd boot_gdt
ram_gdt_ptr:
    dw 4095
    dd STUB_LIN + GDT_PHYS
ram_idt_ptr:
    dw 256 * 8 - 1
    dd STUB_LIN + IDT_PHYS

; ---- reset: real mode at F000:FFF0 ----
bits 16
start16:
    cli
    cld
    o32 lgdt [cs:boot_gdt_ptr - $$]
    mov eax, cr0
    or al, 1
    mov cr0, eax
    jmp dword KCODE:pm_start

    times 0xFFF0 - ($ - $$) db 0
reset_vector:
    jmp start16
    times 0x10000 - ($ - $$) db 0
