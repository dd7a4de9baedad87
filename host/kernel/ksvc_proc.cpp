// The caller of a request, user copies, process references, the per-process
// VM bindings and the hook table of the kernel services.
#include "host/pidfd.h"
#include "host/kernel/ksvc.h"
#include "host/privs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>

namespace {

// Borrowed from the worker that set it; nothing here frees it.
thread_local kreq* current = nullptr;

FILE* console = nullptr;
bool console_verbose = false;
std::mutex console_mtx;

// The two flags are independent: a marked process that unbinds keeps its entry, and the record
// reference in it, until the mark is cleared or the process exits. An entry that is neither bound
// nor marked is erased.
struct binding {
    void* vm = nullptr;      // holds a reference
    int pidfd = -1;
    bool bound = false;      // vki_get_vm86p answers vm
    bool marked = false;     // the process is a VM: its exit runs hook 2 with vm
};

// Guards the bindings map. References are dropped only after it is released, so an unref that
// comes back into these functions does not lock it twice.
std::mutex bind_mtx;
std::map<std::uint64_t, binding> bindings;   // by process identity
const vki_ref_ops* ref_ops = nullptr;
ksvc_watch_fn watcher = nullptr;

// Guards the table only; hooks run without it and may therefore install or remove hooks
// themselves.
std::mutex hook_mtx;
vki_hook_fn hooks[VKI_HOOK_COUNT];

} // namespace

// Holds its own duplicate of the pidfd, so it stays usable after the request has ended.
struct proc_t {
    int pidfd;
    pid_t pid;
};

void ksvc_set_current(kreq* r) { current = r; }
kreq* ksvc_current() { return current; }

std::uint64_t ksvc_pidfd_id(int pidfd)
{
    struct stat st;
    // 0 doubles as "no identity", and vki_set_vm86p refuses to bind a caller that has it.
    if (pidfd < 0 || fstat(pidfd, &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_ino);
}

int ksvc_cred_for(pid_t pid, uid_t uid, gid_t gid, int pidfd, cred_t* out)
{
    // A descriptor passed in is stored as it is, not duplicated, so ksvc_cred_release closes it
    // along with the credentials.
    if (pidfd < 0)
        pidfd = host::pidfd_open(pid);
    if (pidfd < 0)
        return errno;
    out->cr_pid = pid;
    out->cr_ruid = uid;
    out->cr_rgid = gid;
    out->cr_pidfd = pidfd;
    out->cr_procid = ksvc_pidfd_id(pidfd);
    return 0;
}

void ksvc_cred_release(cred_t* cr)
{
    if (cr->cr_pidfd >= 0)
        close(cr->cr_pidfd);
    // Makes a second release harmless, as the descriptor number may by then belong to something
    // else.
    cr->cr_pidfd = -1;
}

const cred_t* current_cred() { return current ? &current->cred : nullptr; }

bool request_interrupted()
{
    if (!current)
        return false;
    // Once seen, an interruption stays for the rest of the request; block() sets and reads the
    // same flag.
    if (current->interrupted.load())
        return true;
    if (current->reply_fd < 0)
        return false;
    pollfd p{current->reply_fd, POLLIN, 0};
    // The zero timeout makes this a glance at the channel, not a wait.
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        current->interrupted.store(true);
        return true;
    }
    return false;
}

int request_take_fd(int index)
{
    if (!current || index < 0 || index >= current->nfds)
        return -1;
    int fd = current->fds[index];
    // Ownership moves to the caller, so the slot is emptied and a second take of the same index
    // gives -1.
    current->fds[index] = -1;
    return fd;
}

namespace {
// The caller's pid names the caller only while its pidfd shows it alive; a
// caller that died mid-call has no memory to copy.
bool caller_alive()
{
    if (!current || current->cred.cr_pidfd < 0)
        return false;
    pollfd p{current->cred.cr_pidfd, POLLIN, 0};
    // A pidfd turns readable when its process exits, so 0 ready descriptors means alive. A poll
    // error counts as dead.
    return poll(&p, 1, 0) == 0;
}
} // namespace

int copyin(std::uint64_t uaddr, void* kaddr, std::size_t len)
{
    // An empty copy succeeds without looking at the caller or the address.
    if (len == 0)
        return 0;
    if (!caller_alive())
        return EFAULT;
    iovec local{kaddr, len};
    iovec remote{reinterpret_cast<void*>(uaddr), len};
    ssize_t n = process_vm_readv(current->cred.cr_pid, &local, 1, &remote, 1, 0);
    // Success needs the full length; a shorter count and the -1 of a failed call both become
    // EFAULT.
    return n == static_cast<ssize_t>(len) ? 0 : EFAULT;
}

int copyout(const void* kaddr, std::uint64_t uaddr, std::size_t len)
{
    if (len == 0)
        return 0;
    if (!caller_alive())
        return EFAULT;
    // iovec has no const form; on a write to the other process the local side is only read.
    iovec local{const_cast<void*>(kaddr), len};
    iovec remote{reinterpret_cast<void*>(uaddr), len};
    ssize_t n = process_vm_writev(current->cred.cr_pid, &local, 1, &remote, 1, 0);
    return n == static_cast<ssize_t>(len) ? 0 : EFAULT;
}

bool pm_denied(const cred_t* cr, int priv)
{
    if (!cr)
        return false;   // the host itself
    // P_SESSION_NODE is the only privilege that can be granted here; other numbers are denied
    // outright.
    if (priv != P_SESSION_NODE)
        return true;
    // Must come before the liveness test: a caller found alive afterwards held its pid during the
    // whole read.
    bool has = host::priv_process_has(cr->cr_pid, host::priv_capability(host::priv::session_node));
    // The status was read by pid: it is the caller's only while the caller's
    // pidfd still names a live process.
    pollfd p{cr->cr_pidfd, POLLIN, 0};
    if (cr->cr_pidfd < 0 || poll(&p, 1, 0) != 0)
        return true;
    return !has;
}

// ---- processes ---------------------------------------------------------------

proc_t* proc_ref()
{
    if (!current || current->cred.cr_pidfd < 0)
        return nullptr;
    // Duplicated because the request owns the original and closes it when its credentials are
    // released.
    int fd = fcntl(current->cred.cr_pidfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    auto* p = new (std::nothrow) proc_t{fd, current->cred.cr_pid};
    if (!p)
        close(fd);
    return p;
}

void proc_unref(proc_t* p)
{
    if (!p)
        return;
    close(p->pidfd);
    delete p;
}

pid_t proc_pid(const proc_t* p) { return p ? p->pid : 0; }

bool proc_alive(const proc_t* p)
{
    if (!p)
        return false;
    pollfd pf{p->pidfd, POLLIN, 0};
    return poll(&pf, 1, 0) == 0;
}

int proc_signal(proc_t* p, int sig)
{
    if (!p)
        return ESRCH;
    // Sent through the pidfd, so the signal cannot hit another process that has been given the
    // same pid.
    return host::pidfd_send_signal(p->pidfd, sig) == 0 ? 0 : errno;
}

// ---- VM bindings ---------------------------------------------------------------

void vki_set_ref_ops(const vki_ref_ops* ops) { ref_ops = ops; }
void ksvc_set_exit_watcher(ksvc_watch_fn fn) { watcher = fn; }

namespace {
// Called with bind_mtx held. The entry's reference passes to the caller through release, and the
// caller gives it up after unlocking.
void drop_binding_locked(std::map<std::uint64_t, binding>::iterator it, void** release)
{
    *release = it->second.vm;
    if (it->second.pidfd >= 0)
        close(it->second.pidfd);
    bindings.erase(it);
}
} // namespace

void vki_set_vm86p(void* vm)
{
    const cred_t* cr = current_cred();
    if (!cr || !cr->cr_procid)
        return;
    void* old = nullptr;
    // Taken before the old reference is dropped: rebinding the same record moves its count from 1
    // to 2 and back to 1, never through 0. A record that refuses because it is dying is treated
    // like nullptr and unbinds the caller.
    bool take = vm && ref_ops && ref_ops->tryref(vm);
    {
        std::lock_guard<std::mutex> g(bind_mtx);
        auto it = bindings.find(cr->cr_procid);
        if (!take) {
            // Unbinding: a VM process keeps its record for its exit hook.
            if (it != bindings.end()) {
                if (it->second.marked)
                    it->second.bound = false;
                else
                    drop_binding_locked(it, &old);
            }
        } else if (it != bindings.end()) {
            // Only the record is replaced; the entry keeps its pidfd and its mark.
            old = it->second.vm;
            it->second.vm = vm;
            it->second.bound = true;
        } else {
            binding b;
            b.vm = vm;
            b.bound = true;
            // The entry outlives the request, so it needs a descriptor of its own for the exit
            // watcher.
            b.pidfd = fcntl(cr->cr_pidfd, F_DUPFD_CLOEXEC, 0);
            bindings.emplace(cr->cr_procid, b);
        }
    }
    if (old && ref_ops)
        ref_ops->unref(old);
}

void* vki_get_vm86p_ref()
{
    const cred_t* cr = current_cred();
    if (!cr || !ref_ops)
        return nullptr;
    std::lock_guard<std::mutex> g(bind_mtx);
    auto it = bindings.find(cr->cr_procid);
    if (it == bindings.end() || !it->second.bound || !it->second.vm)
        return nullptr;
    // Asked under bind_mtx, so the binding's own reference keeps the record in place meanwhile.
    // The caller must give back the new reference.
    return ref_ops->tryref(it->second.vm) ? it->second.vm : nullptr;
}

bool vki_check_vm86()
{
    const cred_t* cr = current_cred();
    if (!cr)
        return false;
    std::lock_guard<std::mutex> g(bind_mtx);
    auto it = bindings.find(cr->cr_procid);
    // Looks at the mark alone, so a VM process that has unbound its record still answers true.
    return it != bindings.end() && it->second.marked;
}

int vki_mark_vm86()
{
    const cred_t* cr = current_cred();
    if (!cr)
        return EINVAL;
    int fd = -1;
    std::uint64_t id = cr->cr_procid;
    {
        std::lock_guard<std::mutex> g(bind_mtx);
        auto it = bindings.find(id);
        // Only a bound process can be marked, since the exit hook needs a record to work on.
        if (it == bindings.end() || !it->second.bound || !it->second.vm)
            return EINVAL;
        // Marking twice succeeds, but the exit watcher is told only the first time.
        if (!it->second.marked) {
            it->second.marked = true;
            fd = it->second.pidfd;
        }
    }
    if (fd >= 0 && watcher)
        watcher(fd, id);
    return 0;
}

void vki_clear_vm86()
{
    const cred_t* cr = current_cred();
    if (!cr)
        return;
    void* old = nullptr;
    {
        std::lock_guard<std::mutex> g(bind_mtx);
        auto it = bindings.find(cr->cr_procid);
        if (it == bindings.end())
            return;
        it->second.marked = false;
        // The mark was all that kept an unbound entry, so it goes now.
        if (!it->second.bound)
            drop_binding_locked(it, &old);
    }
    if (old && ref_ops)
        ref_ops->unref(old);
}

void vki_clear_vm86_of(void* vm)
{
    int dropped = 0;
    {
        std::lock_guard<std::mutex> g(bind_mtx);
        for (auto it = bindings.begin(); it != bindings.end();) {
            // Fetched first because erasing the entry invalidates its iterator but not the
            // following one.
            auto next = std::next(it);
            if (it->second.vm == vm && it->second.marked) {
                it->second.marked = false;
                if (!it->second.bound) {
                    void* old;
                    drop_binding_locked(it, &old);
                    // Counted because several processes may be tied to one record, with one
                    // reference each. If two are marked and one of them is already unbound, one
                    // entry goes and one unref follows.
                    ++dropped;
                }
            }
            it = next;
        }
    }
    if (ref_ops)
        while (dropped-- > 0)
            ref_ops->unref(vm);
}

void vki_unbind_all(void* vm)
{
    int dropped = 0;
    {
        std::lock_guard<std::mutex> g(bind_mtx);
        for (auto it = bindings.begin(); it != bindings.end();) {
            // Here the flags do not matter: three entries for the record, marked or not, mean
            // three unrefs.
            if (it->second.vm == vm) {
                void* old;
                auto next = std::next(it);
                drop_binding_locked(it, &old);
                ++dropped;
                it = next;
            } else {
                ++it;
            }
        }
    }
    if (ref_ops)
        while (dropped-- > 0)
            ref_ops->unref(vm);
}

// The entry is taken out before the hook runs, so a second report of the same exit finds nothing
// and the hook cannot run twice for it.
void ksvc_process_exited(std::uint64_t procid)
{
    void* vm = nullptr;
    bool marked = false;
    {
        std::lock_guard<std::mutex> g(bind_mtx);
        auto it = bindings.find(procid);
        if (it == bindings.end())
            return;
        marked = it->second.marked;
        drop_binding_locked(it, &vm);
    }
    if (!vm)
        return;
    vki_hook_fn exit_hook = nullptr;
    {
        std::lock_guard<std::mutex> g(hook_mtx);
        exit_hook = hooks[2];
    }
    if (marked && exit_hook)
        exit_hook(vm);
    // Released only after the hook, which relies on this reference to keep the record valid.
    if (ref_ops)
        ref_ops->unref(vm);
}

// ---- hooks -----------------------------------------------------------------

int vki_install_hook(int id, vki_hook_fn fn)
{
    std::lock_guard<std::mutex> g(hook_mtx);
    // A taken slot is not overwritten; the old hook has to be removed first.
    if (id < 0 || id >= VKI_HOOK_COUNT || hooks[id])
        return -1;
    hooks[id] = fn;
    return 0;
}

int vki_remove_hook(int id)
{
    std::lock_guard<std::mutex> g(hook_mtx);
    if (id < 0 || id >= VKI_HOOK_COUNT || !hooks[id])
        return -1;
    hooks[id] = nullptr;
    return 0;
}

// Copies the function under the lock and calls it outside. A bad id and an empty slot both give
// -1.
int vki_run_hook(int id, void* arg)
{
    vki_hook_fn fn = nullptr;
    {
        std::lock_guard<std::mutex> g(hook_mtx);
        if (id >= 0 && id < VKI_HOOK_COUNT)
            fn = hooks[id];
    }
    if (!fn)
        return -1;
    fn(arg);
    return 0;
}

int ksvc_ncpus()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf can return -1, so the answer is at least 1.
    return n > 0 ? static_cast<int>(n) : 1;
}

// ---- console -------------------------------------------------------------------

void ksvc_set_console(FILE* f, bool verbose)
{
    std::lock_guard<std::mutex> g(console_mtx);
    console = f;
    console_verbose = verbose;
}

void cmn_err(int level, const char* format, ...)
{
    // Held for the whole message, so lines from different threads do not mix.
    std::lock_guard<std::mutex> g(console_mtx);
    FILE* out = console ? console : stderr;
    if (level == CE_CONT && !console_verbose)
        return;
    static const char* const prefix[] = {"", "NOTICE: ", "WARNING: ", "PANIC: "};
    // A level outside 0 to 3 gets the empty prefix instead of reading past the table.
    std::fputs(prefix[level >= 0 && level <= 3 ? level : 0], out);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(out, format, ap);
    va_end(ap);
    if (level != CE_CONT) {
        // Looks at the format, not the printed text: "done\n" gets no second newline, "done" gets
        // one. CE_CONT text is left open so that a message can be built in pieces.
        std::size_t n = std::char_traits<char>::length(format);
        if (n == 0 || format[n - 1] != '\n')
            std::fputc('\n', out);
    }
    // Flushed before a possible abort, which need not write out stdio buffers.
    std::fflush(out);
    if (level == CE_PANIC)
        std::abort();
}

// ---- events to a VM's LWP ------------------------------------------------------

namespace {
std::atomic<ksvc_post_event_fn> post_event_fn{nullptr};
} // namespace

void ksvc_set_post_event(ksvc_post_event_fn fn) { post_event_fn.store(fn); }

void vki_post_event(void* vm)
{
    // Loaded once, so the pointer tested is the one called even if it is being replaced.
    if (ksvc_post_event_fn fn = post_event_fn.load())
        fn(vm);
}
