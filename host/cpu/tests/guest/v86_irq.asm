; A busy loop that waits for a hardware interrupt handler to run. Loaded
; at 1000:0000 and started at 0; the handler is at the word at 0x100.
bits 16
org 0

start:
    inc word [cs:count]
    cmp word [cs:hits], 0
    je start
    hlt

handler:
    inc word [cs:hits]
    iret

    times 0x100 - ($ - $$) db 0
handler_offset: dw handler
count:          dw 0
hits:           dw 0
