// The MAPNAME request handler.
#pragma once

#include "fileserver/dxs_dispatch.h"

// MAPNAME: the request's mode selects the input form (bit 0: host name) and
// the output form (bits 1 and 2: 0 host, 2 long DOS name, 4 8.3 DOS name).
dxs_frame* dxs_mapname(dxs_call& call);

// Installs the name handlers in the dispatcher's slots.
void dxs_install_name_handlers();
