; The launcher tests' DOS image as a CGA one.
%define IMAGE_TYPE 0x8063
%include "dos_image.asm"
