// The hooks the runtime library calls in the dos program.
#include "bridge/bridge.h"
#include "kelvo/program.h"

void about_to_exit(const char* msg_id) { bridge_about_to_exit(msg_id); }
void tovin_done() { bridge_tovin_done(); }
