// The hooks the runtime library calls in the dos program.
#include "bridge/bridge.h"
#include "kelvo/program.h"
#include "launcher/prepare.h"

void about_to_exit(const char* msg_id)
{
    static bool done = false;
    bridge_about_to_exit(msg_id);
    // The session's end removes a temporary configuration still there.
    if (!done) {
        done = true;
        delete_tmp_config();
    }
}
void tovin_done() { bridge_tovin_done(); }
