// User-side wrappers of the driver's call interface.
#pragma once

// Open the first free session node /dev/klvsys/klv<N>, N from 128; the
// descriptor, or minus the errno of the failure.
int open_klv_device();

// The driver descriptor.
int klv_device_fd();

// Call 51: is Windows enhanced mode allowed on this processor? 1 or 0, or -1
// with errno when the call failed.
int get_enh_allowed();
