// Seams of the session launch: see launch_seams.h.
#include "launcher/launch_seams.h"

#include "bridge/bridge.h"
#include "bridge/trace.h"
#include "kelvo/paths.h"
#include "kelvo/settings.h"
#include "launcher/dos.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {
launch_inputs inputs;

} // namespace

launch_inputs& launch_in() { return inputs; }

