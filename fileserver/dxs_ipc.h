// System V message queues and semaphores for DOS programs: the IPC request
// with its sub-functions, identifiers translated to the 15 bits the DOS side
// keeps, and messages sent in several frames.
#pragma once

#include "fileserver/dxs_dispatch.h"

#include <cstdint>

enum : std::uint16_t { IPC_KIND_MSGQ = 0, IPC_KIND_SEM = 1 };

// A host id as the DOS side gets it: unchanged below 0x8000, else 0x8000 plus
// an index of the translation table; -1 when the table cannot grow.
int xlat_Out_ID(int hostid, std::uint16_t kind);
// The host id of a DOS id; -1 for an unknown translated id or one of the
// other kind.
int xlat_In_ID(int dosid, std::uint16_t kind);
void free_id_slot(int dosid);

// A host errno in the system's numbering, as the DOS side reads it.
std::uint8_t ipc_system_errno(int host_errno);

dxs_frame* dxs_ipc(dxs_call& call);
dxs_frame* msgsnd_new(dxs_call& call);
dxs_frame* msgsnd_ext(dxs_call& call);
dxs_frame* msgsnd_end(dxs_call& call);

void dxs_install_ipc_handlers();
// Tests only: forget the translation table and a message under construction.
void dxs_ipc_reset();
