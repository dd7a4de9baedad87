// The probe of the real server: a session that the real preparation makes
// from a configuration, served by the real server loop and file server,
// with a program-level guest under a klvd of the probe's own (qemu back
// end). The probe sends scripted packets for the guest and prints the
// replies and the guest memory the server wrote.
//
//   session_probe [--log FILE] [--mask HEX] [--codeset NAME] [-- DOS WORDS...] < script
//
// The preparation runs as dos does it, for "dos DOS WORDS...", in the
// current directory, with the environment as given (HOME and its .kelvo
// configurations, VARKELVO, STATICKELVO and the session's settings). The
// probe takes a private IPC namespace (the record-lock set) and needs root.
// DOS_BOOTVDISK names drive 0's boot image, as for a VGA session.
// --log and --mask set the log of the preparation and the server (DOS_LOG
// style mask, hexadecimal); --codeset the host code set.
//
// Script: one command a line, a command word then key=value words; a value
// in double quotes may hold blanks, with the escapes \n \r \t \0 \xNN. Blank
// lines and lines starting with "#" are skipped. Numbers take C prefixes.
//
//   rm FRAME [at=ADDR] [reply=ADDR]
//       A DXS frame as an RM packet: the frame at ADDR (0x9000), the reply
//       frame at reply (0x9800). For reads and writes f_size is the data's
//       real-mode address (segment in the upper 16 bits).
//   bxp FRAME [data=REGIONS] [reply_data=REGIONS]
//       A DXS frame as a BXP packet with its four lists: the header, the text
//       (or the regions of data=, whose bytes a poke put there: the data of a
//       write), the reply header and the reply text (1,024 bytes, or the
//       regions of reply_data=: where a read's data goes).
//   packet id=N event=N [at=ADDR] [inline=N] [u8.OFF=V] [u16.OFF=V]
//          [u32.OFF=V] [edds=REGIONS]...
//       A packet as a guest driver builds it (id and event at 0 and 4; the
//       inline data's length at 16); each edds= appends a region list; the
//       length at 2 is set last. Prints the status and the packet after.
//   poke addr=ADDR (hex=BYTES | text=TEXT | file=PATH)
//       Writes guest memory (text= without a terminating zero).
//   peek addr=ADDR len=N
//       Prints guest memory.
//   disk fn=N [driver=part|cd|flop] [over=rm|bxp] [drive=N] [count=N]
//        [cyl=N head=N sector=N | rel=N] [buf=REGIONS] [fill=BYTE]
//        [addr=N] [edds_at=ADDR] [al= ah= bl= bh= cl= ch= dl= dh= si= di= es= cf=]
//       A disk request as the partition driver (part, the default), the CD
//       driver (cd, BXP only) or the floppy driver (flop) sends it: over rm
//       an RM packet of switch type 4 (part) or 7 (flop), over bxp a
//       standard packet of driver id 2, 4 or 3 whose region list follows
//       the request record. For part and cd, fn is the function code, drive
//       the drive (0 = A:, 0x80 the hard disk), count the sectors and the
//       address CHS (cyl, head, sector) or a relative sector (rel). For flop,
//       fn is AH and the words fill the INT 13h registers: AL count, CH and
//       CL's top bits the cylinder, CL the sector, DH the head, DL the drive.
//       Numbers left out are 0 (a flop request's sector 1). Register words
//       set the record's registers last, over any of these.
//       The data lies in buf's regions (default 0x20000 with count x 512
//       bytes), filled with fill first when given. Over rm, READ_REL and
//       WRITE_REL of part and every flop request take an EDDS in guest
//       memory at edds_at (0xE000), the probe's list of buf's regions; the
//       other part requests take the address of buf's one region. addr=
//       sets the record's address word as given (real mode, segment in the
//       upper 16 bits). Prints "status=N", then "result status= count= ah=
//       al= cf= sum= bytes=" and the other registers and the address as the
//       server left them (sum: the CRC-32 of buf's bytes after the request,
//       launcher/session_probe_sum.h; "none" when a region lies outside guest
//       memory), "record: BYTES" (the record, packet bytes 20-51) and the
//       written ranges.
//
// FRAME is the words of a frame (fileserver/dxs_script.h): req, seq (default
// the command's number), xmit (41), select (2), mode, b_cnt, t_cnt, fdsc,
// f_size, offset, attr, pid, drv (3), date, time, inode, text="..." (with
// its zero), hex=BYTES. A number "@NAME" is that field of the last DXS reply
// (fdsc, b_cnt, t_cnt, offset, f_size, mode, inode): "fdsc=@fdsc" uses the
// descriptor an open gave. REGIONS is ADDR:LEN[,ADDR:LEN...].
//
// Output: each packet gives "status=N" (the packet device's answer), for
// DXS frames the reply line, its text and string, then "written ADDR+LEN:
// BYTES" for each range of guest memory the server recorded as written (the
// ranges its reply carries for the CPU back end). When the server ends
// the probe prints "server exit N" and the server's standard error and stops.
// A new request kind is one more entry in the command table below.
#include "bridge/bxp.h"
#include "bridge/disk.h"
#include "bridge/dxs_link.h"
#include "bridge/tests/guest_session.h"
#include "fileserver/dxs_script.h"
#include "host/pidfd.h"
#include "kelvo/log.h"
#include "kelvo/nls.h"
#include "kelvo/nlstable.h"
#include "kelvo/paths.h"
#include "kelvo/program.h"
#include "kelvo/settings.h"
#include "launcher/dos.h"
#include "launcher/drive_table.h"
#include "launcher/launch.h"
#include "launcher/prepare.h"
#include "launcher/session_probe_sum.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

const char* progName = "dos";
FILE* logFile = nullptr;
std::uint32_t dbgEnable = 0;

namespace {

using namespace harness;

constexpr std::uint32_t RM_FRAME = 0x9000, RM_REPLY = 0x9800;
constexpr std::uint32_t BXP_HDR = 0xC000, BXP_TEXT = 0xC800, BXP_REP_HDR = 0xCC00, BXP_REP_TEXT = 0xD000;
constexpr std::size_t BXP_HDR_BYTES = DXS_HDR_SIZE - 20;   // the transport's 20 bytes stay in the packet
constexpr std::uint32_t DISK_DATA = 0x20000, DISK_EDDS = 0xE000;
constexpr std::size_t DISK_RECORD_BYTES = 32;   // the request record as the drivers send it, inline

std::string log_path, codeset;
std::uint32_t log_mask = 0;
// The server writes the ranges each reply carries here; the probe reads
// them (non-blocking) once the reply is in.
int written_pipe[2] = {-1, -1};

struct command {
    int number = 0;
    std::vector<std::pair<std::string, std::string>> words;
    const std::string* get(const char* key) const
    {
        for (const auto& [k, v] : words)
            if (k == key)
                return &v;
        return nullptr;
    }
    unsigned long number_of(const char* key, unsigned long fallback) const
    {
        const std::string* v = get(key);
        return v ? std::strtoul(v->c_str(), nullptr, 0) : fallback;
    }
};

struct probe_error {
    std::string what;
};

std::vector<std::pair<std::uint32_t, std::uint32_t>> regions_of(const std::string& text)
{
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(at, end - at);
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos)
            throw probe_error{"bad region " + item};
        out.emplace_back(std::strtoul(item.substr(0, colon).c_str(), nullptr, 0),
                         std::strtoul(item.substr(colon + 1).c_str(), nullptr, 0));
        at = end + 1;
    }
    return out;
}

void print_hex(const std::uint8_t* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        std::printf(i ? " %02x" : "%02x", p[i]);
}

class probe {
public:
    explicit probe(guest_session& s) : s_(s) {}

    // Runs one command; false once the server has ended.
    bool run(const command& c, const std::string& name)
    {
        const auto it = table().find(name);
        if (it == table().end())
            throw probe_error{"unknown command " + name};
        refused_ = false;
        (this->*(it->second))(c);
        std::fflush(stdout);
        if (refused_)
            await_server_end();
        return s_.server_alive();
    }

private:
    using handler = void (probe::*)(const command&);
    static const std::map<std::string, handler>& table()
    {
        static const std::map<std::string, handler> t = {
            {"rm", &probe::rm}, {"bxp", &probe::bxp}, {"packet", &probe::raw_packet},
            {"poke", &probe::poke}, {"peek", &probe::peek}, {"disk", &probe::disk},
        };
        return t;
    }

    std::uint8_t* guest(std::uint64_t addr, std::uint64_t len) const
    {
        if (addr > image_size || len > image_size - addr)
            throw probe_error{"guest range outside the image"};
        return s_.mem + addr;
    }

    // A frame of the command's words (those `own` names are the command's).
    dxs_frame frame(const command& c, std::string* text, std::initializer_list<const char*> own) const
    {
        dxs_frame h{};
        h.xmitCode = XMIT_NEW;
        h.select = DXS_SHELL;
        h.seq = static_cast<std::uint8_t>(c.number);
        h.drvNum = 3;
        long t_cnt = -1;
        for (const auto& [k, given] : c.words) {
            bool mine = false;
            for (const char* o : own)
                mine = mine || k == o;
            const std::string v = given.size() > 1 && given[0] == '@' ? last_reply_field(given.substr(1)) : given;
            if (!mine && !dxs_script_frame_word(h, k, v, text, &t_cnt))
                throw probe_error{"unknown key " + k};
        }
        h.t_cnt = static_cast<std::uint16_t>(t_cnt >= 0 ? t_cnt : static_cast<long>(text->size()));
        return h;
    }

    // A field of the last DXS reply (a value "@fdsc" in a frame's words).
    std::string last_reply_field(const std::string& name) const
    {
        const dxs_frame& r = last_;
        const std::map<std::string, unsigned long> f = {
            {"fdsc", r.fdsc}, {"b_cnt", r.b_cnt}, {"t_cnt", r.t_cnt}, {"offset", r.offset},
            {"f_size", r.f_size}, {"mode", r.mode}, {"inode", r.inode},
        };
        const auto it = f.find(name);
        if (it == f.end())
            throw probe_error{"no reply field " + name};
        return std::to_string(it->second);
    }

    // Sends the packet at `addr` and prints its status.
    long send(std::uint32_t addr)
    {
        long st = s_.send_at(addr);
        std::printf("status=%ld\n", st);
        refused_ = refused_ || st < 0;
        return st;
    }
    // A packet the device could not hand over: a server that is ending may
    // have closed its stream before it can be reaped, so its end is awaited
    // (bounded) before the next command.
    void await_server_end() const
    {
        const int fd = host::pidfd_open(s_.server_pid);
        if (fd < 0)
            return;
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 10000) < 0 && errno == EINTR) {
        }
        close(fd);
    }
    // The ranges the server recorded as written with its reply, and their
    // bytes now.
    void print_written() const
    {
        dlnk_range r;
        while (read(written_pipe[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
            if (r.addr > image_size || r.len > image_size - r.addr) {
                std::printf("written %#x+%u: outside the image\n", r.addr, r.len);
                continue;
            }
            std::printf("written %#x+%u: ", r.addr, r.len);
            print_hex(s_.mem + r.addr, r.len);
            std::printf("\n");
        }
    }

    void rm(const command& c)
    {
        std::string text;
        dxs_frame h = frame(c, &text, {"at", "reply"});
        const auto at = static_cast<std::uint32_t>(c.number_of("at", RM_FRAME));
        const auto reply = static_cast<std::uint32_t>(c.number_of("reply", RM_REPLY));
        if ((at | reply) & 0xF)
            throw probe_error{"RM frames lie on paragraphs"};
        std::memcpy(guest(at, DXS_HDR_SIZE + text.size()), &h, sizeof h);
        std::memcpy(s_.mem + at + DXS_HDR_SIZE, text.data(), text.size());
        std::memset(guest(reply, DXS_FRAME_MAX), 0xEE, DXS_FRAME_MAX);
        packet p(DRV_RM, 0);
        p.at<std::int16_t>(20, SWT_DXS).at(28, (at >> 4) << 16).at(32, (reply >> 4) << 16).done();
        std::memcpy(guest(PKT, p.b.size()), p.b.data(), p.b.size());
        if (send(PKT) == DLNK_ST_DONE) {
            dxs_frame r;
            std::memcpy(&r, s_.mem + reply, sizeof r);
            last_ = r;
            const std::size_t n = DXS_HDR_SIZE + std::min<std::size_t>(r.t_cnt, DXS_TEXT_MAX);
            dxs_script_print_reply(stdout, s_.mem + reply, n);
        }
        print_written();
    }

    void bxp(const command& c)
    {
        std::string text;
        dxs_frame h = frame(c, &text, {"data", "reply_data"});
        if (text.size() > DXS_TEXT_MAX)
            throw probe_error{"text longer than a frame's"};
        std::memcpy(guest(BXP_HDR, BXP_HDR_BYTES), reinterpret_cast<std::uint8_t*>(&h) + 20, BXP_HDR_BYTES);
        std::memset(guest(BXP_REP_HDR, BXP_HDR_BYTES), 0xEE, BXP_HDR_BYTES);
        packet p = packet(DRV_KLVFSD, EV_STD_PACKET).inline_data(4);
        p.edds({{BXP_HDR, BXP_HDR_BYTES}});
        if (const std::string* d = c.get("data")) {
            p.edds(regions_of(*d));
        } else if (!text.empty()) {
            std::memcpy(guest(BXP_TEXT, text.size()), text.data(), text.size());
            p.edds({{BXP_TEXT, static_cast<std::uint32_t>(text.size())}});
        }
        p.edds({{BXP_REP_HDR, BXP_HDR_BYTES}});
        if (const std::string* d = c.get("reply_data")) {
            p.edds(regions_of(*d));
        } else {
            std::memset(guest(BXP_REP_TEXT, DXS_TEXT_MAX), 0xEE, DXS_TEXT_MAX);
            p.edds({{BXP_REP_TEXT, static_cast<std::uint32_t>(DXS_TEXT_MAX)}});
        }
        p.done();
        std::memcpy(guest(PKT, p.b.size()), p.b.data(), p.b.size());
        if (send(PKT) == DLNK_ST_DONE) {
            std::uint8_t r[DXS_FRAME_MAX] = {};
            std::memcpy(r + 20, s_.mem + BXP_REP_HDR, BXP_HDR_BYTES);
            dxs_frame rh;
            std::memcpy(&rh, r, sizeof rh);
            last_ = rh;
            // The reply's text is shown from the default text list only.
            std::size_t n = 0;
            if (!c.get("reply_data")) {
                n = std::min<std::size_t>(rh.t_cnt, DXS_TEXT_MAX);
                std::memcpy(r + DXS_HDR_SIZE, s_.mem + BXP_REP_TEXT, n);
            }
            dxs_script_print_reply(stdout, r, DXS_HDR_SIZE + n);
        }
        print_written();
    }

    void raw_packet(const command& c)
    {
        packet p(static_cast<std::int16_t>(c.number_of("id", 0)), static_cast<std::uint32_t>(c.number_of("event", 0)));
        const auto at = static_cast<std::uint32_t>(c.number_of("at", PKT));
        for (const auto& [k, v] : c.words) {
            const unsigned long n = std::strtoul(v.c_str(), nullptr, 0);
            const auto dot = k.find('.');
            const std::size_t off = dot == std::string::npos ? 0 : std::strtoul(k.c_str() + dot + 1, nullptr, 0);
            if (k == "id" || k == "event" || k == "at")
                continue;
            if (k == "inline")
                p.inline_data(n);
            else if (k == "edds")
                p.edds(regions_of(v));
            else if (k.rfind("u8.", 0) == 0)
                p.at(off, static_cast<std::uint8_t>(n));
            else if (k.rfind("u16.", 0) == 0)
                p.at(off, static_cast<std::uint16_t>(n));
            else if (k.rfind("u32.", 0) == 0)
                p.at(off, static_cast<std::uint32_t>(n));
            else
                throw probe_error{"unknown key " + k};
        }
        p.done();
        std::memcpy(guest(at, p.b.size()), p.b.data(), p.b.size());
        send(at);
        std::uint16_t len;
        std::memcpy(&len, s_.mem + at + 2, 2);
        std::printf("packet: ");
        print_hex(guest(at, std::max<std::size_t>(len, 20)), std::max<std::size_t>(len, 20));
        std::printf("\n");
        print_written();
    }

    void poke(const command& c)
    {
        const auto addr = static_cast<std::uint32_t>(c.number_of("addr", 0));
        std::string bytes;
        if (const std::string* f = c.get("file")) {
            std::ifstream in(*f, std::ios::binary);
            if (!in)
                throw probe_error{"cannot read " + *f};
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        } else if (const std::string* t = c.get("text")) {
            bytes = dxs_script_unescape(*t);
        } else if (const std::string* h = c.get("hex")) {
            dxs_script_bytes("hex", *h, &bytes);
        }
        std::memcpy(guest(addr, bytes.size()), bytes.data(), bytes.size());
    }

    void peek(const command& c)
    {
        const auto addr = static_cast<std::uint32_t>(c.number_of("addr", 0));
        const auto len = static_cast<std::uint32_t>(c.number_of("len", 16));
        std::printf("peek %#x+%u: ", addr, len);
        print_hex(guest(addr, len), len);
        std::printf("\n");
    }

    // A real-mode address (segment in the upper 16 bits) of a linear one below 1 MB.
    static std::uint32_t real_mode(std::uint32_t linear)
    {
        if (linear >= 0x100000)
            throw probe_error{"a real-mode address lies below 1 MB"};
        return (linear >> 4) << 16 | (linear & 0xF);
    }

    void disk(const command& c)
    {
        const std::string driver = c.get("driver") ? *c.get("driver") : "part";
        const std::string over = c.get("over") ? *c.get("over") : "rm";
        if (driver != "part" && driver != "cd" && driver != "flop")
            throw probe_error{"driver is part, cd or flop"};
        if (over != "rm" && over != "bxp")
            throw probe_error{"over is rm or bxp"};
        if (over == "rm" && driver == "cd")
            throw probe_error{"the CD driver sends BXP packets only"};
        if (!c.get("fn"))
            throw probe_error{"a disk request needs fn="};
        const bool flop = driver == "flop";
        const auto fn = static_cast<std::uint8_t>(c.number_of("fn", 0));
        const auto count = static_cast<std::uint16_t>(c.number_of("count", 0));
        const auto drive = static_cast<std::uint8_t>(c.number_of("drive", 0));
        const auto cyl = static_cast<std::uint16_t>(c.number_of("cyl", 0));
        const auto head = static_cast<std::uint8_t>(c.number_of("head", 0));
        const auto sector = static_cast<std::uint8_t>(c.number_of("sector", flop ? 1 : 0));
        static const char* const known[] = {"fn", "driver", "over", "drive", "count", "cyl", "head", "sector", "rel",
                                            "buf", "fill", "addr", "edds_at", "al", "ah", "bl", "bh", "cl", "ch",
                                            "dl", "dh", "si", "di", "es", "cf"};
        for (const auto& w : c.words)
            if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return w.first == k; }) ==
                std::end(known))
                throw probe_error{"unknown key " + w.first};

        dosfs_req r{};
        if (flop) {
            r.ah = fn;
            r.al = static_cast<std::uint8_t>(count);
            r.ch = static_cast<std::uint8_t>(cyl);
            r.cl = static_cast<std::uint8_t>((sector & 0x3F) | ((cyl >> 2) & 0xC0));
            r.dh = head;
            r.dl = drive;
        } else {
            r.function = fn;
            r.drive = drive;
            r.count = count;
            if (c.get("rel")) {
                r.relsec = static_cast<std::uint32_t>(c.number_of("rel", 0));
            } else {
                r.chs.cylinder = cyl;
                r.chs.head = head;
                r.chs.sector = sector;
            }
        }
        const struct {
            const char* key;
            void* field;
            std::size_t size;
        } regs[] = {
            {"al", &r.al, 1}, {"ah", &r.ah, 1}, {"bl", &r.bl, 1}, {"bh", &r.bh, 1}, {"cl", &r.cl, 1},
            {"ch", &r.ch, 1}, {"dl", &r.dl, 1}, {"dh", &r.dh, 1}, {"si", &r.si, 2}, {"di", &r.di, 2},
            {"es", &r.es, 2}, {"cf", &r.cf, 1},
        };
        for (const auto& g : regs)
            if (c.get(g.key)) {
                const unsigned long v = c.number_of(g.key, 0);
                std::memcpy(g.field, &v, g.size);   // little-endian: the low bytes
            }

        std::vector<std::pair<std::uint32_t, std::uint32_t>> buf;
        if (const std::string* b = c.get("buf"))
            buf = regions_of(*b);
        else if (count)
            buf = {{DISK_DATA, std::uint32_t{count} * 512}};
        if (const std::string* f = c.get("fill")) {
            const auto v = static_cast<int>(std::strtoul(f->c_str(), nullptr, 0));
            for (auto [a, n] : buf)
                if (a <= image_size && n <= image_size - a)
                    std::memset(s_.mem + a, v, n);
        }

        packet p(DRV_RM, 0);
        if (over == "rm") {
            r.swtype = flop ? SWT_FLOPPY : SWT_PART;
            const bool edds_in_guest = flop || fn == READ_REL || fn == WRITE_REL;
            if (edds_in_guest) {
                const auto at = static_cast<std::uint32_t>(c.number_of("edds_at", DISK_EDDS));
                packet list(DRV_RM, 0);
                list.b.clear();
                list.edds(buf);
                std::memcpy(guest(at, list.b.size()), list.b.data(), list.b.size());
                r.address = real_mode(at);
            } else if (buf.size() > 1) {
                throw probe_error{"this request's buffer is one region"};
            } else if (!buf.empty()) {
                r.address = real_mode(buf[0].first);
            }
            if (c.get("addr"))
                r.address = static_cast<std::uint32_t>(c.number_of("addr", 0));
            p.inline_data(DISK_RECORD_BYTES);
            std::memcpy(p.b.data() + DOSFS_REQ_OFF, &r, sizeof r);
            std::memset(p.b.data() + 16, 0, 4);   // an RM packet carries no inline length
        } else {
            if (c.get("addr"))
                r.address = static_cast<std::uint32_t>(c.number_of("addr", 0));
            const std::int16_t id = flop ? DRV_FLOP : driver == "cd" ? DRV_CD : DRV_VPART;
            p = packet(id, EV_STD_PACKET);
            p.inline_data(DISK_RECORD_BYTES);
            std::memcpy(p.b.data() + DOSFS_REQ_OFF, &r, sizeof r);
            if (!buf.empty())
                p.edds(buf);
        }
        p.done();
        std::memcpy(guest(PKT, p.b.size()), p.b.data(), p.b.size());
        send(PKT);

        dosfs_req a;
        std::memcpy(&a, s_.mem + PKT + DOSFS_REQ_OFF, sizeof a);
        std::uint32_t sum = 0, bytes = 0;
        bool inside = true;
        for (auto [at, n] : buf) {
            inside = inside && at <= image_size && n <= image_size - at;
            if (inside)
                sum = probe_crc32(s_.mem + at, n, sum);
            bytes += n;
        }
        char sum_text[16] = "none";   // a region outside guest memory has no sum
        if (inside)
            std::snprintf(sum_text, sizeof sum_text, "%#010x", sum);
        std::printf("result status=%d count=%u ah=%u al=%u cf=%u sum=%s bytes=%u function=%u drive=%u head=%u "
                    "sector=%u cyl=%u relsec=%u address=%#x bl=%u bh=%u cl=%u ch=%u dl=%u dh=%u si=%u di=%u es=%u\n",
                    a.status, a.count, a.ah, a.al, a.cf, sum_text, bytes, a.function, a.drive, a.chs.head, a.chs.sector,
                    a.chs.cylinder, a.relsec, a.address, a.bl, a.bh, a.cl, a.ch, a.dl, a.dh, a.si, a.di, a.es);
        std::printf("record: ");
        print_hex(s_.mem + PKT + DOSFS_REQ_OFF, DISK_RECORD_BYTES);
        std::printf("\n");
        print_written();
    }

    guest_session& s_;
    dxs_frame last_{};
    bool refused_ = false;
};

// The server process before it binds its stream: the launch's services of
// the prepared session and main's start-up steps.
void server_setup()
{
    close(written_pipe[0]);
    bxp_written_observer = [](const dlnk_range* ranges, int count) {
        for (int i = 0; i < count; ++i)
            (void)!write(written_pipe[1], &ranges[i], sizeof ranges[i]);
    };
    if (!codeset.empty()) {
        nls_set_codeset(codeset.c_str(), 1);
        nlstable_init();
    }
    bridge_session.no_display = no_display;
    bridge_session.start_dir = start_dir;
    connect_server_services(sbuf);
    // As the launch of a VGA session: drive 0 is the boot image until the
    // guest asks for its start data.
    if (const char* boot = getKelvoEnv("DOS_BOOTVDISK"))
        init_boot_dev(boot);
    server_start_steps();
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    return {std::istreambuf_iterator<char>(f), {}};
}

// The preparation of "dos WORDS" as dos main runs it.
void prepare(const std::vector<std::string>& words)
{
    varkelvo_dir = resolve_install_dir("VARKELVO", kelvo::paths().default_varkelvo);
    varkelvo_len = static_cast<int>(std::strlen(varkelvo_dir));
    statickelvo_dir = resolve_install_dir("STATICKELVO", kelvo::paths().default_statickelvo);
    statickelvo_len = static_cast<int>(std::strlen(statickelvo_dir));
    read_file_server_settings();
    register_file_server_drives();
    setup_nls();
    nlstable_init();
    set_file_limits();
    if (!getcwd(working_dir, sizeof working_dir))
        std::strcpy(working_dir, "/");
    std::memcpy(start_dir, working_dir, sizeof start_dir);
    static std::vector<std::string> argv_text;
    static std::vector<char*> argv_ptrs;
    argv_text = {"dos"};
    argv_text.insert(argv_text.end(), words.begin(), words.end());
    for (auto& w : argv_text)
        argv_ptrs.push_back(w.data());
    argv_ptrs.push_back(nullptr);
    dos_argc = static_cast<int>(argv_text.size());
    dos_argv = argv_ptrs.data();
    prepare_session();
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--" ) {
            words.assign(argv + i + 1, argv + argc);
            break;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: session_probe [--log FILE] [--mask HEX] [--codeset NAME] [-- WORDS...]\n");
            return 2;
        }
        if (a == "--log")
            log_path = argv[++i];
        else if (a == "--mask")
            log_mask = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 16));
        else if (a == "--codeset")
            codeset = argv[++i];
        else {
            std::fprintf(stderr, "session_probe: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "session_probe: klvd and the private IPC namespace need root\n");
        return 77;
    }
    if (unshare(CLONE_NEWIPC) != 0) {
        std::perror("session_probe: unshare");
        return 77;
    }
    // The catalogue of the build tree.
    static kelvo::fixed_paths table = kelvo::builtin_paths();
    table.nlspath_default = SESSION_PROBE_NLSPATH;
    kelvo::kelvo_paths_override(&table);
    if (!log_path.empty()) {
        logFile = std::fopen(log_path.c_str(), "w");
        if (logFile)
            setvbuf(logFile, nullptr, _IOLBF, 0);
        dbgEnable = log_mask;
    }
    prepare(words);
    std::fflush(nullptr);

    if (pipe2(written_pipe, O_CLOEXEC) != 0 || fcntl(written_pipe[0], F_SETFL, O_NONBLOCK) != 0) {
        std::perror("session_probe: pipe");
        return 1;
    }
    guest_session s;
    s.server_setup = server_setup;
    std::string why;
    if (!klvd_have_qemu()) {
        std::fprintf(stderr, "session_probe: qemu-system-i386 is not installed\n");
        return 77;
    }
    if (!s.start(SESSION_PROBE_NLSPATH, &why)) {
        std::fprintf(stderr, "session_probe: %s\n", why.c_str());
        return s.k.console().find("null back end") != std::string::npos ? 77 : 1;
    }
    close(written_pipe[1]);
    std::printf("session vm=%d\n", s.task);
    std::fflush(stdout);
    probe p(s);
    int status = 0, number = 0;
    for (std::string line; std::getline(std::cin, line);) {
        std::vector<std::string> w = dxs_script_words(line);
        if (w.empty() || w[0][0] == '#')
            continue;
        command c;
        c.number = ++number;
        for (std::size_t i = 1; i < w.size(); ++i) {
            const auto eq = w[i].find('=');
            if (eq == std::string::npos) {
                std::fprintf(stderr, "session_probe: line %d: bad word %s\n", number, w[i].c_str());
                return 2;
            }
            c.words.emplace_back(w[i].substr(0, eq), w[i].substr(eq + 1));
        }
        std::printf("%s %d\n", w[0].c_str(), number);
        try {
            if (p.run(c, w[0]))
                continue;
        } catch (const probe_error& e) {
            std::fprintf(stderr, "session_probe: line %d: %s\n", number, e.what.c_str());
            status = 2;
            break;
        }
        std::printf("server exit %d\n", s.server_end());
        std::printf("server stderr:\n%s", slurp(s.err_path).c_str());
        status = 1;
        break;
    }
    std::fflush(stdout);
    return status;
}
