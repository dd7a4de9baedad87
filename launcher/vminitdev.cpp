// Virtual device initialisation and the COM port switch: see vminitdev.h.
#include "launcher/vminitdev.h"

#include "bridge/bxp.h"
#include "bridge/bxp_packet.h"
#include "bridge/trace.h"
#include "host/devnode/devnode.h"
#include "host/privs.h"
#include "kelvo/config.h"
#include "kelvo/printmsg.h"
#include "kelvo/settings.h"
#include "kelvo/tokens.h"
#include "klv/devices.h"
#include "klv/display.h"
#include "klv/streams_rec.h"
#include "launcher/dos.h"
#include "launcher/drives.h"
#include "launcher/images.h"
#include "launcher/launch.h"
#include "launcher/launch_seams.h"
#include "launcher/memimg.h"
#include "launcher/options.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Sets up a VM's virtual devices and later switches its COM ports. vminitdev binds the standard
// nodes, edits the CMOS and passes each list item to init_opt_dev, which sends specs starting with
// '.' to direct_attch and paths starting with '/' to init_attach. COM items are also kept in
// com_ports, from which comm_disconnect_reconnect releases or reopens the real port. Since the VM
// process opens those ports and the server switches them, the descriptors cross a socket pair:
// com_handover_open comes first, then com_handover_send on the VM's side and
// com_handover_parent_side and com_handover_receive on the server's.
com_attach com_ports[2];
// Recorded with each COM item and handed back to init_opt_dev on a reconnect; -1 until a COM item
// has been seen.
int com_vm_id = -1;

namespace {

// [0] the server's end, [1] the VM process's.
int handover[2] = {-1, -1};

// Marks an absent range bound, interrupt or DMA channel, both in direct_values and in the vgic
// records.
constexpr std::int32_t none = -1;

// Repeats the call when a signal interrupts it, so that a signal is not taken for a refused
// device. errno is left as the last call set it; direct_attch chooses its message by it.
int dinit_fd(int fd, const dinit_block& b)
{
    dinit_block copy = b;
    int r;
    do
        r = dev_ioctl(fd, DINIT, &copy);
    while (r < 0 && errno == EINTR);
    return r;
}

// The block starts zeroed, so whatever a caller does not set goes to the driver as 0; direct_attch
// adds config_addr afterwards.
dinit_block plain_block(int task_id, std::uint32_t flags = 0, const ppistruct* ppi = nullptr)
{
    dinit_block b{};
    b.task_id = static_cast<std::uint32_t>(task_id);
    b.flags = flags;
    if (ppi)
        b.ppi = *ppi;
    return b;
}

// Resets the caller's variable to -1, so closing twice does nothing. init_attach depends on this:
// it may close the real device early and pass the same variable again on an error path.
void close_fd(int& fd)
{
    if (fd >= 0)
        dev_close(fd);
    fd = -1;
}

// Closes a real port the session is done with; a terminal's exclusive use
// ends with it (it would outlive the close while its other side is open).
void let_go_real(int& fd)
{
    // A device node is skipped because init_attach sets TIOCEXCL on host terminals only.
    if (fd >= 0 && !dev_is_node(fd) && isatty(fd))
        ioctl(fd, TIOCNXCL);
    close_fd(fd);
}

// A message by severity: 0 the plain form, 1 the _W form, 2 none.
void sev_msg(int severity, const char* id, const char* fmt, const char* a, const char* b)
{
    if (severity == 2)
        return;
    // For example IA_FAIL with severity 1 is looked up as IA_FAIL_W.
    std::string name = id;
    if (severity == 1)
        name += "_W";
    printmsg(name.c_str(), 0, stderr, fmt, a, b);
}

// Opens a node the VM needs and binds it: its descriptor or -1 (messages given).
int bind_standard(int task_id, const char* path)
{
    int fd = dev_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printmsg("DEV_NA", 0, stderr, "%s", path);
        return -1;
    }
    if (dinit_fd(fd, plain_block(task_id)) < 0) {
        // The trace comes before the close, which could change errno.
        DOS_TRACE("%s DINIT failed errno=%d\n", path, errno);
        dev_close(fd);
        printmsg("INIT_FAIL", 0, stderr, "%s", path);
        return -1;
    }
    return fd;
}

// Reads the CMOS, lets `change` edit it and writes it back when asked.
template <class F> int cmos_edit(int task_id, F change)
{
    const char* path = "/dev/vcmos";
    int fd = dev_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printmsg("DEV_NA", 0, stderr, "%s", path);
        return 1;
    }
    // Only the task id goes in; the registers are filled by the read, so an edit starts from the
    // VM's present values.
    cmos_block b{};
    b.task_id = static_cast<std::uint32_t>(task_id);
    int rc = 0;
    // The order matters: `change` runs only after a successful read, and the write only when
    // `change` returns true. A false from it means there is nothing to write and counts as
    // success.
    if (dev_ioctl(fd, QIOC_GETCMOS, &b) < 0 || (change(b) && dev_ioctl(fd, QIOC_SETCMOS, &b) < 0)) {
        DOS_TRACE("CMOS ioctl failed errno=%d\n", errno);
        printmsg("INIT_FAIL", 0, stderr, "%s", path);
        rc = 1;
    }
    dev_close(fd);
    return rc;
}

// Reads the word and ORs the bits in, so flags set by an earlier step stay set.
void set_vm_flags(std::uint16_t bits)
{
    std::uint16_t w = 0;
    guest_memory().get<std::uint16_t>(VMF_FLAGS, &w);
    guest_memory().put<std::uint16_t>(VMF_FLAGS, static_cast<std::uint16_t>(w | bits));
}

// Under option i the memory of every device token stays out of the upper
// memory blocks.
void init_umb()
{
    char** names = nullptr;
    char** descs = nullptr;
    int count = 0;
    if (KelvoAdminGetTokens(7, &names, &descs, &count) != 0 || !names)
        return;
    for (int i = 0; i < count; ++i) {
        dev_info* info = KelvoAdminGetTokenInfo(7, names[i]);
        if (!info)
            break;
        // A direct token keeps out both its memory ranges and its upper memory ranges; a VPIPPI
        // token only the latter; a token of another type adds nothing.
        if (info->attach_type == ADM_ATTACH_DIRECT)
            for (int r = 0; r < info->mem_count; ++r)
                exclude_umb(static_cast<std::uint32_t>(info->mem_list[r].start),
                            static_cast<std::uint32_t>(info->mem_list[r].end));
        if (info->attach_type == ADM_ATTACH_DIRECT || info->attach_type == ADM_ATTACH_VPIPPI)
            for (int r = 0; r < info->umb_count; ++r)
                exclude_umb(static_cast<std::uint32_t>(info->umb_list[r].start),
                            static_cast<std::uint32_t>(info->umb_list[r].end));
        KelvoAdminFreeDevInfo(info);
    }
    KelvoFreeList(names, count);
    KelvoFreeList(descs, count);
}

// The real device's ppistruct: a node of the driver answers itself, a
// STREAMS node of klvd (a host serial channel) through I_STR; a host device
// goes to klvd with its descriptor, in the I_STR form under ",rs,".
int ask_ppi(int fd, bool rs, ppistruct* ppi)
{
    if (dev_is_node(fd)) {
        int r = dev_ioctl(fd, QIOC_GETPPIFUNC, ppi);
        // Only EINVAL leads on to the STREAMS form. Any other error is the node's real answer and
        // goes back with its errno.
        if (r >= 0 || errno != EINVAL)
            return r;
        return stream_ioctl(fd, static_cast<int>(QIOC_GETPPIFUNC), 1, ppi, sizeof *ppi);
    }
    if (!rs)
        return dev_host_ioctl(fd, QIOC_GETPPIFUNC, ppi);
    str_strioctl s{};
    s.ic_cmd = static_cast<std::int32_t>(QIOC_GETPPIFUNC);
    s.ic_timout = -1;
    s.ic_len = sizeof *ppi;
    s.ic_dp = reinterpret_cast<std::uintptr_t>(ppi);
    // The two ways differ in their success value, here the length of the answer, so callers test
    // only for a negative result.
    return dev_host_ioctl(fd, I_STR, &s) < 0 ? -1 : s.ic_len;
}

// A plain substring search: the commas in `flag` keep a letter from matching inside a longer word.
// Null flags count as having none.
bool has_flag(const char* flags, const char* flag) { return flags && std::strstr(flags, flag) != nullptr; }

// Is `rpath` the real device of the token `name` (and not one the user typed)?
bool token_own_device(const std::string& name, const char* rpath)
{
    dev_info* info = KelvoAdminGetTokenInfo(7, name.c_str());
    if (!info)
        return false;
    // The paths are compared as text, so another name for the same device does not count and is
    // opened without the device privileges.
    bool own = info->ppi_device && std::strcmp(info->ppi_device, rpath) == 0;
    KelvoAdminFreeDevInfo(info);
    return own;
}

// The text used in messages: 0x3f8 to 0x3ff gives "3f8-3ff", and equal bounds give one number.
std::string range_text(std::int32_t lo, std::int32_t hi)
{
    char b[32];
    if (lo == hi)
        std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(lo));
    else
        std::snprintf(b, sizeof b, "%x-%x", static_cast<unsigned>(lo), static_cast<unsigned>(hi));
    return b;
}

int com_index(const char* vpath)
{
    if (std::strcmp(vpath, "/dev/vcom1") == 0)
        return 0;
    if (std::strcmp(vpath, "/dev/vcom2") == 0)
        return 1;
    return -1;
}

} // namespace

// Severity decides two things: how a failure is reported, and whether it stops the start. Only 0
// makes init_opt_dev return an error for an item that could not be attached.
int item_severity(const char* flags)
{
    if (has_flag(flags, ",a,"))
        return 0;
    if (has_flag(flags, ",w,"))
        return 1;
    if (has_flag(flags, ",g,"))
        return 2;
    return 0;
}

void direct_values::parse(const char* vside, const char* pside)
{
    direct_spec s{vports, vmem, pports, pmem, virqs, vdmas, pirqs, pdmas};
    parse_direct(vside, pside, s, DIRECT_RANGES, "", "");
}

// Splits a direct item into the records that are bound one after the other. The first takes the
// first port range, memory range, interrupt and DMA channel together; then comes one record for
// each further range index, then one for each further list index.
std::vector<vgic_resource> vgic_steps(const direct_values& d)
{
    auto ranges = [&](vgic_resource& r, int i) {
        r.port_lo = d.vports[i].start;
        r.port_hi = d.vports[i].end;
        // The distance from the virtual to the physical range, negative when the physical one is
        // lower. With either side absent it is 0, since subtracting the -1 marker would give a
        // meaningless offset.
        r.port_off = d.pports[i].start != none && d.vports[i].start != none ? d.pports[i].start - d.vports[i].start : 0;
        r.mem_lo = d.vmem[i].start;
        r.mem_hi = d.vmem[i].end;
        r.mem_off = d.pmem[i].start != none && d.vmem[i].start != none ? d.pmem[i].start - d.vmem[i].start : 0;
    };
    std::vector<vgic_resource> out;
    vgic_resource first{};
    ranges(first, 0);
    first.v_intr = d.virqs[0] == 2 ? 9 : d.virqs[0];
    first.p_intr = d.pirqs[0] == 2 ? 9 : d.pirqs[0];
    first.vdma = d.vdmas[0];
    first.pdma = d.pdmas[0];
    // Added even when the item names nothing, so the result has at least one record.
    out.push_back(first);
    for (int i = 1; i < DIRECT_RANGES; ++i) {
        // The ranges end at the first index with neither ports nor memory. One of the two is
        // enough for a record, and the other then stays -1.
        if (d.vports[i].start == none && d.vmem[i].start == none)
            break;
        vgic_resource r{};
        ranges(r, i);
        r.v_intr = r.p_intr = r.vdma = r.pdma = none;
        out.push_back(r);
    }
    for (int i = 1; i < DIRECT_LIST; ++i) {
        // Interrupts and channels with the same index share a record. With interrupt 5 and
        // channels 1,3 the second record has interrupt -1 and channel 3.
        if (d.virqs[i] == none && d.vdmas[i] == none)
            break;
        vgic_resource r{};
        r.port_lo = r.port_hi = r.mem_lo = r.mem_hi = none;
        r.v_intr = d.virqs[i];
        r.p_intr = d.pirqs[i];
        r.vdma = d.vdmas[i];
        r.pdma = d.pdmas[i];
        out.push_back(r);
    }
    return out;
}

// The result tells cmos_edit whether to write back. The bits are ORed in, so the rest of both
// registers is kept.
bool cmos_add_floppy_b(cmos_block& b)
{
    if (b.regs[0x10] & 0x06)
        return false;
    b.regs[0x10] |= 0x04;
    b.regs[0x14] |= 0x40;
    return true;
}

void cmos_set_extended(cmos_block& b, int dos_mem_kb)
{
    // The upper limit 64512 is 0xFC00, so the value fits the two bytes it is split into. 2048 KB
    // gives 1024, stored as low byte 0x00 and high byte 0x04; less than 1024 KB gives 0 instead of
    // a negative number.
    int ext = std::clamp(dos_mem_kb - 1024, 0, 64512);
    b.regs[0x17] = b.regs[0x30] = static_cast<std::uint8_t>(ext & 0xFF);
    b.regs[0x18] = b.regs[0x31] = static_cast<std::uint8_t>(ext >> 8);
}

std::string item_token_name(const char* flags, const char* vpath)
{
    const char* t = flags ? std::strstr(flags, "TOKEN1=") : nullptr;
    if (!t)
        return vpath;
    // Steps over the 7 characters of "TOKEN1=". Without a comma or semicolon behind it, the name
    // runs to the end of the string.
    t += 7;
    return std::string(t, std::strcspn(t, ",;"));
}

int network_type()
{
    char* path = get_boot_info_path();
    if (!path)
        return 0;
    kelvo_cache_word cache = KELVO_CACHE_UNREAD;
    const char* v = getKelvoEnvFile("NETWORK_TYPE", path, &cache);
    // Worked out before the cache is freed below, so that the text is not read after its memory
    // may be gone. An unset or unknown value gives 0; vminitdev acts only on 2.
    int r = !v ? 0 : std::strcmp(v, "netrelay") == 0 ? 1 : std::strcmp(v, "vnet") == 0 ? 2 : 0;
    if (cache > KELVO_CACHE_UNUSABLE)
        std::free(reinterpret_cast<void*>(cache));
    return r;
}

// Affects the whole process until remove_ppidev_privs is called, so init_attach keeps the pair
// tightly around the open of the real device.
void add_ppidev_privs()
{
    host::priv_raise(host::priv::dac_read_search);
    host::priv_raise(host::priv::dac_override);
    DOS_TRACE("device privileges on: read_search=%d override=%d\n",
              host::priv_process_has(getpid(), host::priv_capability(host::priv::dac_read_search)),
              host::priv_process_has(getpid(), host::priv_capability(host::priv::dac_override)));
}

void remove_ppidev_privs()
{
    host::priv_lower(host::priv::dac_read_search);
    host::priv_lower(host::priv::dac_override);
    DOS_TRACE("device privileges off\n");
}

int vminitdev(int task_id, const char* kbuf, const char* sbuf, std::uintptr_t)
{
    DOS_TRACE("vminitdev(%d) kbuf=<%s> sbuf=<%s>\n", task_id, kbuf ? kbuf : "", sbuf ? sbuf : "");
    set_vm_flags(VMF_DEVS_INIT);
    // These descriptors keep the bindings for the life of the VM process.
    if (bind_standard(task_id, "/dev/vclk") < 0)
        return 1;
    // Only network type 2 needs this node; for the other types its absence does not matter.
    if (network_type() == 2 && bind_standard(task_id, "/dev/vne2000") < 0)
        return 1;
    set_vm_flags(VMF_INT13_FLOPPY);
    if (cmos_edit(task_id, [](cmos_block& b) { return cmos_add_floppy_b(b); }) != 0)
        return 1;
    int kb = static_cast<int>(launch_in().dos_mem_kb);
    if (cmos_edit(task_id, [kb](cmos_block& b) {
            cmos_set_extended(b, kb);
            return true;
        }) != 0)
        return 1;
    if (launch_in().opt_i)
        init_umb();
    // A copy, because splitting an item needs writable text and kbuf is const.
    std::string list = kbuf ? kbuf : "";
    char* pos = list.data();
    while (pos && *pos) {
        while (*pos == ' ')
            ++pos;
        if (!*pos)
            break;
        // Non-zero stops the start: a severity 0 item that failed, or an item that starts with
        // neither '.' nor '/'. Failed items of severity 1 and 2 are passed over.
        if (init_opt_dev(task_id, &pos, 0, nullptr, nullptr, nullptr) != 0)
            return 1;
    }
    if (logFile)
        std::fflush(logFile);
    return 0;
}

int init_opt_dev(int task_id, char** list, int reconnect, const char* vpath_in, const char* rpath_in,
                 const char* flags_in)
{
    std::string vpath, rpath, flags;
    // With a virtual path given, the item comes from the arguments, as on a reconnect, and the
    // list is not touched. Otherwise one item is taken from the list and *list moves on to the
    // next.
    if (vpath_in && *vpath_in) {
        vpath = vpath_in;
        rpath = rpath_in ? rpath_in : "";
        flags = flags_in ? flags_in : "";
    } else {
        if (!list || !*list)
            return 1;
        char *item1, *item2, *next;
        split_dev_item(*list, &item1, &item2, &next);
        *list = next;
        char* fl = split_dev_flags(item2);
        vpath = item1;
        rpath = item2;
        // The flag set is read with its leading comma.
        flags = std::string(",") + fl;
    }
    int severity = item_severity(flags.c_str());
    DOS_TRACE("init_opt_dev <%s> <%s> <%s> severity %d\n", vpath.c_str(), rpath.c_str(), flags.c_str(), severity);
    if (vpath[0] == '.') {
        int r = direct_attch(task_id, vpath.c_str(), rpath.c_str(), flags.c_str(), severity);
        // direct_attch reports failure as non-zero, while init_attach below reports success as a
        // positive descriptor, hence the opposite tests.
        return r != 0 && severity == 0 ? 1 : 0;
    }
    if (vpath[0] == '/') {
        int com = com_index(vpath.c_str());
        int local = -1;
        int* slot = &local;
        // A COM port's real descriptor goes into com_ports, where the hand-over and the switch
        // find it. On a reconnect the arguments point into this same entry, so it is rewritten
        // from the local copies made above.
        if (com >= 0) {
            com_ports[com].virtp = vpath;
            com_ports[com].realp = rpath;
            com_ports[com].flags = flags;
            slot = &com_ports[com].ppfd;
            com_vm_id = task_id;
        }
        // init_attach shortens the flag text in place. It gets the local string, so com_ports
        // keeps the full text for the next reconnect.
        int fd = init_attach(task_id, vpath.c_str(), rpath.c_str(), flags.data(), severity, slot, reconnect);
        // A reconnect only needed the real port again.
        if (fd > 0 && reconnect)
            dev_close(fd);
        return fd <= 0 && severity == 0 ? 1 : 0;
    }
    char c = vpath[0];
    printmsg("INTERNAL_ERR", 0, stderr, "%s%d%c", "vminitdev", 1, c);
    return 1;
}

int init_attach(int task_id, const char* vpath, const char* rpath, char* flags, int severity, int* ppfd,
                int reconnect)
{
    int local = -1;
    int& real = ppfd ? *ppfd : local;
    // Gives up a real port still held from an earlier attach before opening it again; from here on
    // the slot is -1 or the new descriptor.
    close_fd(real);
    std::string name = item_token_name(flags, vpath);
    if (char* t = std::strstr(flags, "TOKEN1=")) {
        // Ends the flag text behind the token name, which has been copied already, so the flag
        // tests below see nothing that follows it.
        t[7 + std::strcspn(t + 7, ",;")] = '\0';
    }
    // The token's upper memory was set aside when the VM was built; a
    // reconnect only takes the real port again.
    if (dev_info* info = reconnect ? nullptr : KelvoAdminGetTokenInfo(7, name.c_str())) {
        for (int r = 0; r < info->umb_count; ++r)
            umb_alloc(static_cast<std::uint32_t>(info->umb_list[r].start),
                      static_cast<std::uint32_t>(info->umb_list[r].end));
        KelvoAdminFreeDevInfo(info);
    }
    // Only the token's own device is opened with the device privileges; a
    // path the user typed is opened with the user's own rights.
    bool privs = token_own_device(name, rpath);
    if (privs)
        add_ppidev_privs();
    // Exclusive use is the default; ",ne," turns it off both for the open and for the terminal.
    bool exclusive = !has_flag(flags, ",ne,");
    // O_NDELAY keeps the open of a serial terminal from waiting for a carrier.
    real = dev_open(rpath, O_RDONLY | O_NDELAY | O_CLOEXEC | (exclusive ? O_EXCL : 0));
    // O_EXCL means nothing to a terminal: it is made exclusive itself.
    if (real >= 0 && exclusive && !dev_is_node(real) && isatty(real) && ioctl(real, TIOCEXCL) < 0)
        close_fd(real);
    if (privs)
        remove_ppidev_privs();
    if (real < 0) {
        DOS_TRACE("init_attach: %s open failed errno=%d\n", rpath, errno);
        real = -1;
        sev_msg(severity, "IA_FAIL", "%s%s", name.c_str(), rpath);
        return 0;
    }
    ppistruct ppi{};
    int q = ask_ppi(real, has_flag(flags, ",rs,"), &ppi);
    // Under ",c," the real device is needed only for the query: its answer is already in ppi, and
    // the caller's slot goes back to -1.
    if (has_flag(flags, ",c,"))
        close_fd(real);
    if (q < 0) {
        DOS_TRACE("init_attach: QIOC_GETPPIFUNC on %s failed errno=%d\n", rpath, errno);
        close_fd(real);
        sev_msg(severity, "INITDEV_FAIL", "%s%s", vpath, rpath);
        return 0;
    }
    std::uint32_t d_flags = has_flag(flags, ",d,") ? 0 : 1;
    dinit_block b = plain_block(task_id, d_flags, &ppi);
    int vfd = dev_open(vpath, O_RDONLY | O_CLOEXEC);
    if (vfd < 0) {
        close_fd(real);
        sev_msg(severity, "IA_FAIL", "%s%s", name.c_str(), vpath);
        return 0;
    }
    // A reconnect finds the virtual device already bound, so DINIT is left out. The node is still
    // opened, and init_opt_dev closes it again.
    if (!reconnect && dinit_fd(vfd, b) < 0) {
        DOS_TRACE("init_attach: DINIT %s failed errno=%d\n", vpath, errno);
        dev_close(vfd);
        close_fd(real);
        sev_msg(severity, "INITDEV_FAIL", "%s%s", vpath, rpath);
        return 0;
    }
    devinfo_record info{};
    // Asked for the trace alone; a failure here does not undo the attachment.
    if (dev_ioctl(vfd, DEVINFO, &info) < 0)
        DOS_TRACE("init_attach: DEVINFO %s failed errno=%d\n", vpath, errno);
    else
        DOS_TRACE("init_attach: DEVINFO %.10s %.132s\n", info.type, info.resources);
    return vfd;
}

int direct_attch(int task_id, const char* vspec, const char* pspec, const char* flags, int severity)
{
    direct_values d;
    d.parse(vspec, pspec);
    // The item as messages show it: both sides joined by "=", or just one when they are equal.
    std::string item = vspec;
    if (std::strcmp(vspec, pspec) != 0)
        item = item + "=" + pspec;
    const char* node = "/dev/vgic";
    int fd = dev_open(node, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        sev_msg(severity, "DA_FAIL", "%s%s", item.c_str(), node);
        return 1;
    }
    bool umb = !has_flag(flags, ",no_umb");
    std::vector<vgic_resource> steps = vgic_steps(d);
    // The block names the record by a 32-bit address: it sits below 4 GB.
    static vgic_resource* low = nullptr;
    // Mapped once and reused for every later item; each step overwrites it just before its DINIT.
    if (!low) {
        void* p = mmap(nullptr, sizeof *low, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p == MAP_FAILED) {
            dev_close(fd);
            printmsg("SERIOUS", 0, stderr, "%s%s", "direct_attch() mmap", std::strerror(errno));
            return 1;
        }
        low = static_cast<vgic_resource*>(p);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        vgic_resource& r = steps[i];
        *low = r;
        // The step number also indexes the ranges, because range i is step i. List steps may have
        // numbers below DIRECT_RANGES too, but their mem_lo is -1, so they reserve nothing.
        if (umb && i < DIRECT_RANGES && r.mem_lo != none && d.pmem[i].start != none)
            umb_alloc(static_cast<std::uint32_t>(r.mem_lo), static_cast<std::uint32_t>(r.mem_hi));
        dinit_block b = plain_block(task_id, has_flag(flags, ",d,") ? 0 : 1);
        b.config_addr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(low));
        // The steps are bound one by one over the same descriptor. The first refused one closes it
        // and ends the item, so later steps are not tried.
        if (dinit_fd(fd, b) >= 0)
            continue;
        // Saved before the close, which could overwrite it; the message depends on it.
        int e = errno;
        dev_close(fd);
        if (severity == 2)
            return 1;
        std::string w = severity == 1 ? "_W" : "";
        // The errno tells which resource was refused, and the text comes from the failed step
        // alone: for ports 0x3f8 to 0x3ff it reads "3f8-3ff".
        switch (e) {
        case EBUSY:
            printmsg(("PORT_NA" + w).c_str(), 0, stderr, "%s", range_text(r.port_lo, r.port_hi).c_str());
            break;
        case ETXTBSY:
            printmsg(("VECT_NA" + w).c_str(), 0, stderr, "%d", r.p_intr);
            break;
        case EMLINK:
            printmsg(("MEM_NA" + w).c_str(), 0, stderr, "%s", range_text(r.mem_lo, r.mem_hi).c_str());
            break;
        case ECHRNG:
            printmsg(("DMA_NA" + w).c_str(), 0, stderr, "%d", r.pdma);
            break;
        default:
            std::fprintf(stderr, "errno=%d\n", e);
            printmsg("SERIOUS", 0, stderr, "%s%s", "direct_attch() DINIT", "unexpected errno");
        }
        return 1;
    }
    return 0;
}

int init_mouse(char xmode, int task_id, const char* mbuf, std::string* vpath, std::string* rpath)
{
    // Cleared first, so without a mouse the caller sees empty paths and not old ones.
    vpath->clear();
    rpath->clear();
    // 0 stands both for no mouse and for a failed one; no message is given in either case.
    if (!mbuf || !*mbuf)
        return 0;
    std::string list = mbuf;
    char *item1, *item2, *next;
    // Only the first item of the buffer is used.
    split_dev_item(list.data(), &item1, &item2, &next);
    *vpath = item1;
    *rpath = item2;
    ppistruct ppi{};
    // The real mouse stays open on success (its binding lives on it);
    // nothing opened here stays open after a failure.
    int real = -1;
    // With xmode set no real device is opened: the block then carries a zeroed ppistruct, and
    // closing `real` on a failure does nothing.
    if (!xmode) {
        split_dev_flags(item2);
        real = dev_open(item2, O_RDONLY | O_NDELAY | O_CLOEXEC);
        if (real < 0)
            return 0;
        if (ask_ppi(real, false, &ppi) < 0) {
            close_fd(real);
            return 0;
        }
    }
    int vfd = dev_open(item1, O_RDONLY | O_CLOEXEC);
    if (vfd < 0) {
        close_fd(real);
        return 0;
    }
    if (dinit_fd(vfd, plain_block(task_id, 0, &ppi)) < 0) {
        DOS_TRACE("init_mouse: DINIT %s failed errno=%d\n", item1, errno);
        dev_close(vfd);
        close_fd(real);
        return 0;
    }
    return vfd;
}

// Fills in paths and flags only and leaves ppfd alone, so a descriptor received earlier survives.
// When a port is listed twice, the later item wins.
void com_attach_from_list(const char* kbuf, int task_id)
{
    std::string list = kbuf ? kbuf : "";
    char* pos = list.data();
    while (*pos) {
        while (*pos == ' ')
            ++pos;
        if (!*pos)
            break;
        char *item1, *item2, *next;
        split_dev_item(pos, &item1, &item2, &next);
        // Moves on before the test below, since skipping an item that is no COM port would
        // otherwise read it again without end.
        pos = next;
        char* fl = split_dev_flags(item2);
        int com = com_index(item1);
        if (com < 0)
            continue;
        com_ports[com].virtp = item1;
        com_ports[com].realp = item2;
        // The added comma lets the first flag match: "w,,TOKEN1=x" becomes ",w,,TOKEN1=x", in
        // which ",w," is found.
        com_ports[com].flags = std::string(",") + fl;
        com_vm_id = task_id;
    }
}

bool com_handover_open()
{
    // SOCK_SEQPACKET keeps message boundaries, so each port index arrives together with its own
    // descriptor.
    return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, handover) == 0;
}

void com_handover_send()
{
    // This process only sends, so the server's end is closed here first.
    if (handover[0] >= 0)
        close(handover[0]);
    handover[0] = -1;
    for (int i = 0; i < 2; ++i) {
        int& fd = com_ports[i].ppfd;
        if (fd < 0)
            continue;
        // Without a socket pair nothing is sent, but the port is still closed below.
        if (handover[1] >= 0) {
            std::int32_t index = i;
            iovec iov{&index, sizeof index};
            // The control header is written straight into this buffer, so it needs that type's
            // alignment.
            alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = cbuf;
            mh.msg_controllen = sizeof cbuf;
            cmsghdr* cm = CMSG_FIRSTHDR(&mh);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
            // MSG_NOSIGNAL turns a vanished receiver into an error instead of a SIGPIPE that would
            // end the process. A failed send is only traced.
            if (sendmsg(handover[1], &mh, MSG_NOSIGNAL) < 0)
                DOS_TRACE("com hand-over of %s failed errno=%d\n", com_ports[i].realp.c_str(), errno);
        }
        // The server holds the port from now on.
        close_fd(fd);
    }
    if (handover[1] >= 0)
        close(handover[1]);
    handover[1] = -1;
}

void com_handover_parent_side()
{
    // While the server kept its own copy of the sending end, it would never see the end of the
    // stream.
    if (handover[1] >= 0)
        close(handover[1]);
    handover[1] = -1;
}

void com_handover_receive()
{
    if (handover[0] < 0)
        return;
    for (;;) {
        std::int32_t index = -1;
        iovec iov{&index, sizeof index};
        alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof cbuf;
        // Does not wait: it takes what is queued and stops at an empty queue as well as at the end
        // of the stream. The VM process must therefore have sent its ports before this runs.
        ssize_t n = recvmsg(handover[0], &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        int fd = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(sizeof(int)))
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        if (fd < 0)
            continue;
        // A descriptor that came with a bad index is already open in this process, so it is closed
        // before the message is dropped.
        if (n != sizeof index || index < 0 || index > 1) {
            close(fd);
            continue;
        }
        // Replaces a descriptor the slot may still hold, which would otherwise stay open with
        // nobody knowing its number.
        close_fd(com_ports[index].ppfd);
        com_ports[index].ppfd = fd;
        DOS_TRACE("com hand-over: COM%d holds descriptor %d\n", index + 1, fd);
    }
    // The hand-over happens once; a later call returns at the first test.
    close(handover[0]);
    handover[0] = -1;
}

void comm_disconnect_reconnect(comm_switch_record* rec)
{
    // The record sits unaligned in the packet: fields by their offsets.
    auto* raw = reinterpret_cast<unsigned char*>(rec);
    // Byte offsets in the record: the status and result fields are 16 bits wide, the error is 32
    // bits at 12 to 15, and the text starts at 16.
    constexpr std::size_t STATUS = 6, RESULT = 8, STATUS2 = 10, ERR = 12, TEXT = 16;
    auto get16 = [raw](std::size_t at) {
        std::int16_t x;
        std::memcpy(&x, raw + at, sizeof x);
        return x;
    };
    auto put16 = [raw](std::size_t at, int v) {
        std::int16_t x = static_cast<std::int16_t>(v);
        std::memcpy(raw + at, &x, sizeof x);
    };
    // Must directly follow the call it reports, before anything else can change errno.
    auto put_err = [raw] {
        std::int32_t e = errno;
        std::memcpy(raw + ERR, &e, sizeof e);
    };
    int op = get16(2), port = get16(4);
    // Operation 1 disconnects and 0 reconnects. Any other value is answered with -10 before a
    // device is touched, while -11 means that the virtual port could not be opened.
    if (op != 0 && op != 1) {
        put16(STATUS, -10);
        return;
    }
    static bool read_list = false;
    // Once per process is enough, as the list does not change. It happens on the first request, so
    // that the entries have their paths and flags before a reconnect needs them.
    if (!read_list) {
        com_attach_from_list(launch_in().kbuf.c_str(), vm_task_id);
        read_list = true;
    }
    const char* vpath = port == 1 ? "/dev/vcom1" : port == 2 ? "/dev/vcom2" : "";
    // Null for a port other than 1 or 2; each use below tests it.
    com_attach* a = port == 1 || port == 2 ? &com_ports[port - 1] : nullptr;
    int fd = dev_open(vpath, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        put16(STATUS, -11);
        put_err();
        // A disconnect gives the real port back to the host even when the virtual one cannot be
        // opened.
        if (op == 1 && a)
            let_go_real(a->ppfd);
        return;
    }
    auto devinfo = [&](std::size_t field, bool copy_text) {
        devinfo_record info{};
        int v = dev_ioctl(fd, DEVINFO, &info);
        put16(field, v);
        put_err();
        if (v != -1 && copy_text) {
            // The length stops one short of the field, so text without an end mark is cut there
            // and the zero below always has a place.
            std::size_t n = strnlen(info.type, sizeof info.type - 1);
            std::memcpy(raw + TEXT, info.type, n);
            raw[TEXT + n] = '\0';
        }
        return v;
    };
    int before = devinfo(STATUS, true);
    if (op == 1) {
        // The state decides whether the switch is made: a disconnect acts only on 10 and a
        // reconnect only on 11. Otherwise the record carries just the status read above.
        if (before == 10) {
            int r = dev_ioctl(fd, QIOC_DISCONNECT, 0ul);
            put16(RESULT, r);
            put_err();
            if (r != -1)
                devinfo(STATUS2, true);
        }
        dev_close(fd);
        // The real port is free for the host again.
        if (a)
            let_go_real(a->ppfd);
        return;
    }
    if (before == 11) {
        // The real port is opened first and the virtual one reconnected after it, so that a port
        // that cannot be prepared is not joined again.
        int r = a ? init_opt_dev(com_vm_id, nullptr, 1, a->virtp.c_str(), a->realp.c_str(), a->flags.c_str()) : 1;
        if (r == 0 && dev_ioctl(fd, QIOC_RECONNECT, 0ul) >= 0) {
            put16(RESULT, 0);
            devinfo(STATUS2, false);
        } else {
            // Covers both a failed preparation and a refused reconnect; the record does not tell
            // them apart.
            put16(RESULT, -1);
            put_err();
        }
    }
    dev_close(fd);
}
