/*
 * Keeps a registry that maps device names to a driver switch table and minor number, along with
 * one raw device and optional stream operations per device. One mutex guards all of it. Device and
 * operation pointers are stored as given, so they must stay valid while registered.
 */
#include "host/kernel/cdev.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// An exact entry uses `minor` and has no minor_of; a prefix entry holds -1 and computes the minor
// from the rest of the name.
struct node {
    std::string name;
    bool prefix;
    const cdevsw* dev;
    int minor;
    int (*minor_of)(const char*);
};

std::mutex mtx;
std::vector<node> nodes;
const cdevsw* raw = nullptr;
std::vector<std::pair<const cdevsw*, const cdev_stream_ops*>> streams;

} // namespace

void cdev_add_node(const char* name, const cdevsw* dev, int minor)
{
    std::lock_guard<std::mutex> g(mtx);
    nodes.push_back({name, false, dev, minor, nullptr});
}

void cdev_add_prefix(const char* prefix, const cdevsw* dev, int (*minor_of)(const char*))
{
    std::lock_guard<std::mutex> g(mtx);
    nodes.push_back({prefix, true, dev, -1, minor_of});
}

bool cdev_lookup(const char* name, const cdevsw** dev, int* minor)
{
    std::lock_guard<std::mutex> g(mtx);
    std::string n(name);
    // Entries are tried in the order they were added and the first match wins. On failure the
    // outputs are left unwritten.
    for (const auto& e : nodes) {
        if (!e.prefix && e.name == n) {
            *dev = e.dev;
            *minor = e.minor;
            return true;
        }
        if (e.prefix && n.size() > e.name.size() && n.compare(0, e.name.size(), e.name) == 0) {
            // With the prefix "ems", the name "ems5" passes "5" here. The mutex is held, so
            // minor_of must not call back into this registry. A negative result lets the search go
            // on.
            int m = e.minor_of(name + e.name.size());
            if (m >= 0) {
                *dev = e.dev;
                *minor = m;
                return true;
            }
        }
    }
    return false;
}

void cdev_set_raw(const cdevsw* dev)
{
    std::lock_guard<std::mutex> g(mtx);
    raw = dev;
}

const cdevsw* cdev_raw()
{
    std::lock_guard<std::mutex> g(mtx);
    return raw;
}

void cdev_set_stream_ops(const cdevsw* dev, const cdev_stream_ops* ops)
{
    std::lock_guard<std::mutex> g(mtx);
    // Replacing an existing entry keeps one per device, so a lookup finds the latest operations.
    for (auto& e : streams)
        if (e.first == dev) {
            e.second = ops;
            return;
        }
    streams.emplace_back(dev, ops);
}

const cdev_stream_ops* cdev_stream_ops_of(const cdevsw* dev)
{
    std::lock_guard<std::mutex> g(mtx);
    for (const auto& e : streams)
        if (e.first == dev)
            return e.second;
    return nullptr;
}

void cdev_clear()
{
    std::lock_guard<std::mutex> g(mtx);
    nodes.clear();
    streams.clear();
    raw = nullptr;
}
