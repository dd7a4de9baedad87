// The conflict check of Save and Start over the selected custom devices.
#pragma once

#include <X11/Intrinsic.h>

#include <string>
#include <vector>

struct dev_info;

// 1 when the devices can be used together; else 0 after the GUI_CONFLICT_MSG
// error dialog naming the conflicting ones.
int check_device_conflicts(Widget parent, const std::vector<const dev_info*>& devices,
                           const std::vector<std::string>& names);
