/*
 * Walks the current tables from hash buckets to file headers, and from each header to its opens
 * and its locks, noting which slots it reaches. Those notes then serve to find opens that no list
 * holds and, for shared tables, to balance used slots against the free lists. Nothing here takes
 * the table lock, so other processes must be quiet meanwhile.
 */
#include "rl_fixture.h"

#include <set>
#include <sstream>

namespace rltest {

using namespace rl;

// Needs attached tables, since current is dereferenced unchecked. A broken chain ends only its own
// walk, so one call can report several faults.
std::string check_tables()
{
    std::ostringstream err;
    tables& t = *current;
    std::uint64_t used_of = 0, used_fh = 0, used_rl = 0;
    std::set<std::uint32_t> seen_fh, seen_of, seen_rl;
    for (std::uint32_t b = 0; b < t.B; ++b) {
        std::uint32_t h = ld32(t.hash + 4 * b);
        for (std::uint32_t steps = 0; h != NONE; ++steps) {
            // The range test comes first so that a bad index is never followed. The set spans all
            // buckets, so it catches loops as well as a header chained twice.
            if (h >= t.F || steps > t.F || !seen_fh.insert(h).second) {
                err << "bad header chain in bucket " << b << "\n";
                break;
            }
            const std::uint8_t* fh = t.fh + std::size_t(h) * FH_SIZE;
            if (bucket_of(ld32(fh + FH_DEV), ld32(fh + FH_INO), t.B) != b)
                err << "header " << h << " in the wrong bucket\n";
            ++used_fh;
            std::uint32_t o = ld32(fh + FH_OPENS);
            if (o == NONE)
                err << "header " << h << " without opens\n";
            for (; o != NONE; o = ld32(t.of + std::size_t(o) * OF_SIZE + OF_NEXT)) {
                if (o >= t.O || !seen_of.insert(o).second) {
                    err << "bad open list of header " << h << "\n";
                    break;
                }
                if (ld32(t.of + std::size_t(o) * OF_SIZE + OF_FHDR) != h)
                    err << "open " << o << " not linked to header " << h << "\n";
                ++used_of;
            }
            // Lock ends are inclusive: 0-9 then 10-19 passes, 0-9 then 9-19 is reported. Starting
            // at -1 in 64 bits lets a first lock begin at 0.
            std::int64_t prev_end = -1;
            for (std::uint32_t l = ld32(fh + FH_LOCKS); l != NONE; l = ld32(t.rl + std::size_t(l) * RL_SIZE + RL_NEXT)) {
                if (l >= t.L || !seen_rl.insert(l).second) {
                    err << "bad lock list of header " << h << "\n";
                    break;
                }
                const std::uint8_t* r = t.rl + std::size_t(l) * RL_SIZE;
                const std::int64_t ll = ld32(r + RL_LL), lh = ld32(r + RL_LH);
                if (ll <= prev_end || lh < ll)
                    err << "lock list of header " << h << " unsorted or overlapping at " << ll << "\n";
                prev_end = lh;
                ++used_rl;
            }
            h = ld32(fh + FH_NEXT);
        }
    }
    for (std::uint32_t o = 0; o < t.O; ++o)
        if (ld32(t.of + std::size_t(o) * OF_SIZE + OF_FHDR) != NONE && !seen_of.count(o))
            err << "open " << o << " in use but in no header's list\n";
    if (!t.priv) {
        auto count_free = [&](std::uint8_t* head, std::uint8_t* base, std::size_t size, std::size_t next,
                              std::uint32_t n) {
            std::uint64_t c = 0;
            for (std::uint32_t i = ld32(head); i != NONE; i = ld32(base + std::size_t(i) * size + next)) {
                // Counting past n means the list loops; without this stop the walk would not end.
                if (i >= n || ++c > n) {
                    err << "bad free list\n";
                    break;
                }
            }
            return c;
        };
        // With 8 slots and 3 reached through headers, 5 must be free; any other sum means a slot
        // was lost or listed twice.
        if (count_free(t.free_of, t.of, OF_SIZE, OF_NEXT, t.O) + used_of != t.O)
            err << "opens: free + used != " << t.O << "\n";
        if (count_free(t.free_fh, t.fh, FH_SIZE, FH_NEXT, t.F) + used_fh != t.F)
            err << "headers: free + used != " << t.F << "\n";
        if (count_free(t.free_rl, t.rl, RL_SIZE, RL_NEXT, t.L) + used_rl != t.L)
            err << "locks: free + used != " << t.L << "\n";
    }
    return err.str();
}

} // namespace rltest
