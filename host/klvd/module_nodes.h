// Stand-ins of two device modules built apart from the driver, on the
// device-module interface (driver/dev/vxdi.h):
//
// /dev/vgic, direct assignment: a DINIT names a VM and a vgic_resource. With
// flags bit 0 it claims the physical side in this klvd's resource maps
// (ports, interrupts, memory; DMA channels in a table of its own) and
// refuses a taken one with EBUSY, ETXTBSY, EMLINK or ECHRNG; flags 0 binds
// without claiming. The VM's virtual ports reach the machine's model port
// bus at their offset, never this machine's hardware. Claims go back at the
// VM's exit. Every DINIT is logged with its words.
//
// /dev/vne2000, the virtual network card: one card per VM.
#pragma once

void module_nodes_register();
