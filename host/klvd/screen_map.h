// Sets the console pass-through's screen attach and detach hooks to map the
// VGA model's window over the guest's pages.
#pragma once

namespace klvd {

void screen_map_install();

} // namespace klvd
