; A VGA option ROM for the launcher's tests: signature, size byte (8 blocks
; of 512 bytes) and an initialisation entry that returns at once.
        bits 16
        org 0
        db 0x55, 0xAA
        db 8                            ; size in 512-byte blocks
init:
        retf
        times 4096 - ($ - $$) db 0
