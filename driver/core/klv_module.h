// The `klv` driver module: entry points, device minors and the session table.
#pragma once

#include "host/kernel/cdev.h"
#include "host/kernel/ddi.h"

#include <cstdint>

struct vm86p;

struct session_slot {
    vm86p* vm;
    std::uint8_t in_use;
};

inline constexpr int klv_default_sessions = 16;
inline constexpr int KLV_GENERIC_MINOR = 7;
inline constexpr int KLV_SESSION_MINOR = 128;

// Tunables supplied with the module's configuration.
extern int _M_max_num_sessions;
extern int _M_tick_catchup_delay;
extern int _M_kelvodebug;

extern std::uint32_t _M_HZ;
extern session_slot* _M_task_table;
extern std::int32_t _M_processCount;
extern const int klvdevflag;

int klv_load();
int klv_unload();
void klvinit();
void _M_kelvoinit();
int klvopen(int minor, int flag, const cred_t* cr);
int klvclose(int minor, int flag);
int klvioctl(int minor, std::uint32_t cmd, std::uint64_t arg, int mode, const cred_t* cr, std::int64_t* rval);
int klvmmap(int minor, std::uint64_t off, int prot, int* fd, std::int64_t* fdoff);
int _M_klvopen(int minor, int flag, const cred_t* cr);
int _M_ioctl(std::uint32_t cmd, std::uint64_t arg, int mode, int minor, std::int64_t* rval);

void _M_task_init();
void _M_task_unload();
int _M_task_open(int n, const cred_t* cr);
void _M_task_close(int n);
vm86p* _M_pid_to_vm86p(int n);
int _M_in_use(int what);
int _M_getProcessCount();
int _M_klvNewUser();
int _M_klvFreeUser();

// The character-device switch of the driver and its node names in klvd:
// /dev/klvsys/generic and /dev/klvsys/klv<128+N> for the sessions. With
// `raw_minors` tests may open any minor by number.
extern const cdevsw klv_cdevsw;
void klv_register_nodes(const char* generic_node, const char* node_dir, bool raw_minors);

// Device modules of the minors 0-6 and 64-127 (serial ports, CMOS, clock,
// EMS boards) plug in here; unset ones answer EINVAL to their ioctls.
struct klv_minor_dev {
    int (*open)(int index);
    int (*ioctl)(int index, std::uint32_t cmd, std::uint64_t arg, std::int64_t* rval);
};
extern klv_minor_dev klv_serial_dev, klv_cmos_dev, klv_clock_dev, klv_ems_dev;
