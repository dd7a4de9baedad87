; The guest-IDT test emulator (pmgp_em_image.asm) returning to the guest
; code with CS 0x57, past the guest's LDT: the CPU refuses the frame.
%define GUEST_CS 0x57
%include "pmgp_em_image.asm"
