// Device tokens in the device strings: the attach string's +/- words
// applied to the session configuration, tokens expanded to device texts,
// and the items of the configured devices.
#include "launcher/devstr.h"

#include "launcher/memimg.h"
#include "launcher/options.h"
#include "launcher/prepare.h"
#include "launcher/screen.h"

#include "bridge/trace.h"
#include "kelvo/config.h"
#include "kelvo/printmsg.h"
#include "kelvo/tokens.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void too_many()
{
    printmsg("AOPT_TOOMANY", MSG_FATAL, stderr);
    std::exit(10);
}

[[noreturn]] void memory_error()
{
    printmsg("MEMORY_ERR", MSG_FATAL, stderr);
    std::exit(10);
}

[[noreturn]] void not_found(const char* name)
{
    printmsg("TOKEN_NF", MSG_FATAL, stderr, "%s", name);
    std::exit(10);
}

// The real user id decides here, not the effective one, so a set-uid start by an ordinary user
// still counts as not root.
bool is_root() { return getuid() == 0; }

// A token record freed with the holder.
struct token_ref {
    // Null when the lookup found nothing or the name was too long to look up; users of the holder
    // test it before touching the record.
    dev_info* info = nullptr;
    token_ref(int cls, const char* name)
    {
        // A longer name is never looked up by its first characters.
        if (std::strlen(name) <= DEV_NAME_MAX)
            info = KelvoAdminGetTokenInfo(cls, name);
    }
    ~token_ref()
    {
        if (info)
            KelvoAdminFreeDevInfo(info);
    }
    // A copy would make two holders free the same record, so the holder stays where it was built.
    token_ref(const token_ref&) = delete;
    token_ref& operator=(const token_ref&) = delete;
    // A nonzero user_access closes the token to ordinary users. info is dereferenced unchecked, so
    // the null test has to come first, as in "!tok.info || tok.root_only()".
    bool root_only() const { return info->user_access != 0 && !is_root(); }
};

// The description of a root-only token, or the empty text.
std::string token_desc(int cls, const char* name)
{
    // The description is copied into a string so the C buffer can be freed at once; a null
    // description becomes the empty text, and free accepts the null.
    char* d = KelvoAdminGetTokenDesc(cls, name);
    std::string s = d ? d : "";
    std::free(d);
    return s;
}

// TOKEN_ROOT_ONLY for a token of the attach string or a printer: shown
// unless the token says ignore, fatal when it says abort.
void root_only_message(const dev_info* info, const char* name)
{
    // With any action other than ignore or abort the message is printed without MSG_FATAL and
    // control returns, so the caller must still skip the token itself.
    if (info->failure_action == ADM_FAIL_IGNORE)
        return;
    std::string desc = token_desc(ADM_CLASS_ANY, name);
    bool abort = info->failure_action == ADM_FAIL_ABORT;
    printmsg("TOKEN_ROOT_ONLY", abort ? unsigned{MSG_FATAL} : 0u, stderr, "%s%s", name, desc.c_str());
    if (abort)
        std::exit(10);
}

void set_string(char** field, const char* value)
{
    // The copy is made before the old text is freed, so value may point into the very field being
    // replaced, and the field is never left dangling.
    char* copy = strdup(value);
    if (!copy)
        memory_error();
    std::free(*field);
    *field = copy;
}

void clear_string(char** field)
{
    // Leaves null behind, which do_config reads as "not configured"; clearing a field that is
    // already null is harmless.
    std::free(*field);
    *field = nullptr;
}

// Gives the address of the field, not its text, so the caller can test the port and replace its
// string. Only the exact lower-case names match; everything else gives null.
char** lpt_field(const std::string& name)
{
    if (name == "lpt1")
        return &session_cfg->lpt1;
    if (name == "lpt2")
        return &session_cfg->lpt2;
    if (name == "lpt3")
        return &session_cfg->lpt3;
    return nullptr;
}

void remove_customdev(const char* name)
{
    for (int i = 0; i < session_cfg->customdev_count; ++i) {
        if (session_cfg->customdev[i] && std::strcmp(session_cfg->customdev[i], name) == 0) {
            std::free(session_cfg->customdev[i]);
            // The later entries move down one place, so the order of the remaining devices is kept
            // and do_config adds them in that order. Only entries below the reduced count are
            // valid afterwards. The search stops at the first match.
            for (int j = i + 1; j < session_cfg->customdev_count; ++j)
                session_cfg->customdev[j - 1] = session_cfg->customdev[j];
            --session_cfg->customdev_count;
            return;
        }
    }
}

// One word of the attach string; true when it is fully applied.
bool apply_word(const std::string& name, char sign)
{
    // The caller passes a non-empty name without its sign. False leaves the word standing in the
    // attach string for a later reader, true lets resolve_devstr blank it.
    if (name[0] == '.')
        return false;
    if (name.compare(0, 3, "ems") == 0) {
        if (sign == '+') {
            // A bare "ems" means 1 and "ems512" is stored as 1 too, while "ems4" gives 4. The unit
            // is that of get_ems_kb, which multiplies by 1024 to get kilobytes.
            int v = name == "ems" ? 1 : std::atoi(name.c_str() + 3);
            session_cfg->ems = v == 512 ? 1 : v;
        }
        return true;
    }
    if (name.compare(0, 5, "mouse") == 0) {
        // The whole word is stored, not only what follows "mouse", because do_config later looks
        // it up as the name of a mouse token.
        if (sign == '+')
            set_string(&session_cfg->mouse, name.c_str());
        return true;
    }
    // The type is the index into by_display in do_config: vga is 4 and selects 'v' there, herc is
    // 2 and selects 'h'. The two tables have to change together.
    static const struct {
        const char* word;
        std::uint32_t type;
    } displays[] = {{"vga", 4}, {"cga", 3}, {"mono", 1}, {"mda", 1}, {"herc", 2}};
    for (const auto& d : displays) {
        if (name == d.word) {
            if (sign == '+')
                session_cfg->displaytype = d.type;
            return true;
        }
    }
    // Only the minus form ends here. A "+lpt1" goes on to the token lookup below and is treated
    // like any other token name.
    if (char** lpt = lpt_field(name); lpt && sign == '-') {
        set_string(lpt, "doslp");
        return true;
    }
    // A drive assignment such as "d:=..." empties the configured entry of that letter (index 3,
    // either case) but stays in the string, since the assignment itself is still to be carried
    // out. This test must precede the general '=' test below, which would otherwise take the word
    // for a token name.
    if (name.size() >= 3 && name[1] == ':' && name[2] == '=') {
        char c = name[0];
        int index = c >= 'a' && c <= 'z' ? c - 'a' : c >= 'A' && c <= 'Z' ? c - 'A' : -1;
        if (index >= 0) {
            drive_record& d = session_cfg->drives[index];
            clear_string(&d.location);
            d.kind = DRIVE_NONE;
        }
        return false;
    }
    if (name.find('=') != std::string::npos)
        return convert_complex(name.c_str(), sign) == 1;

    token_ref tok(ADM_CLASS_ANY, name.c_str());
    if (!tok.info) {
        if (!ignore_bad_tokens)
            not_found(name.c_str());
        return false;
    }
    if (tok.root_only()) {
        root_only_message(tok.info, name.c_str());
        return false;
    }
    // For a COM token the configured port is dropped for both signs. A minus word is then
    // finished, while a plus word stays in the string as the replacement, and do_config no longer
    // adds the configured port beside it.
    switch (tok.info->dev_class) {
    case ADM_CLASS_COM1:
        clear_string(&session_cfg->com1);
        return sign == '-';
    case ADM_CLASS_COM2:
        clear_string(&session_cfg->com2);
        return sign == '-';
    case ADM_CLASS_PRINTER:
        if (tok.info->attach_type != ADM_ATTACH_DIRECT)
            not_found(name.c_str());
        // A plus makes the token the first printer port. A minus changes lpt1 only when this very
        // token is configured there, and puts "doslp" in its place.
        if (sign == '+')
            set_string(&session_cfg->lpt1, name.c_str());
        else if (session_cfg->lpt1 && name == session_cfg->lpt1)
            set_string(&session_cfg->lpt1, "doslp");
        return true;
    case ADM_CLASS_CUSTOM:
        // Minus takes the device out of the configuration and is finished; plus leaves the
        // configuration alone and keeps the word in the string.
        if (sign == '-') {
            remove_customdev(name.c_str());
            return true;
        }
        return false;
    default:
        return false;
    }
}

// The virtual or physical direct text of a token into out (DEV_TEXT_SIZE).
void direct_text(char* out, int io_n, const adm_range* io, int irq_n, const std::int32_t* irq, int mem_n,
                 const adm_range* mem, int dma_n, const std::int32_t* dma)
{
    // The appends find the end with strlen, so the buffer has to start as an empty string. Each
    // group opens with its own dot even when it has no entries, which keeps the position of a
    // group fixed: ports 300-30f, interrupt 5, no memory and no DMA give ".300-30f.5..".
    out[0] = '\0';
    append_hex_ranges(out, DEV_TEXT_SIZE, io_n, io);
    append_dec_list(out, DEV_TEXT_SIZE, irq_n, irq);
    append_hex_ranges(out, DEV_TEXT_SIZE, mem_n, mem);
    append_dec_list(out, DEV_TEXT_SIZE, dma_n, dma);
}

void virtual_text(char* out, const dev_info* i)
{
    direct_text(out, i->io_count, i->io_list, i->irq_count, i->irq, i->mem_count, i->mem_list, i->dma_count, i->dma);
}

// A device text of the administrator that does not fit its buffer is
// refused whole, never cut.
std::string fitting(const char* text)
{
    // Null counts as empty. The NUL is included in the limit, so 255 characters still pass and 256
    // end the launch.
    std::string s = text ? text : "";
    if (s.size() + 1 > DEV_TEXT_SIZE)
        too_many();
    return s;
}

} // namespace

void blank_word(char* pos)
{
    // Blanks are written over the word instead of closing the gap, so the string keeps its length
    // and pointers to the other words stay right.
    while (*pos && *pos != ' ')
        *pos++ = ' ';
}

// Walks the blank-separated words once. p already stands behind a word when it is applied, so
// blanking it does not disturb the scan. Words without a sign, and a sign standing alone, are
// passed over untouched.
void resolve_devstr(char* attach)
{
    char* p = attach;
    while (*p) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        char* word = p;
        while (*p && *p != ' ')
            ++p;
        char sign = word[0];
        std::string name(word + 1, p);
        if ((sign != '+' && sign != '-') || name.empty())
            continue;
        if (apply_word(name, sign))
            blank_word(word);
    }
}

// Handles "name=value" and returns 1 when the word is used up, 0 when it must stay in the attach
// string. The name ends at the first '=', so the value may hold further ones.
int convert_complex(const char* word, char sign)
{
    const char* eq = std::strchr(word, '=');
    std::string name(word, eq ? eq : word + std::strlen(word));
    const char* value = eq ? eq + 1 : "";
    if (char** lpt = lpt_field(name)) {
        // Only a port that is already configured takes the new value: with lpt2 set, "lpt2=abc"
        // stores "abc". The sign plays no part here.
        if (*lpt)
            set_string(lpt, value);
        return 1;
    }
    token_ref tok(ADM_CLASS_ANY, name.c_str());
    if (!tok.info) {
        if (!ignore_bad_tokens)
            not_found(name.c_str());
        return 0;
    }
    if (tok.root_only()) {
        root_only_message(tok.info, name.c_str());
        return 0;
    }
    // The same rule as for a plain COM token in apply_word: the configured port goes either way,
    // and only the minus form is finished. Other classes keep their word.
    if (tok.info->dev_class == ADM_CLASS_COM1)
        clear_string(&session_cfg->com1);
    else if (tok.info->dev_class == ADM_CLASS_COM2)
        clear_string(&session_cfg->com2);
    else
        return 0;
    return sign == '-' ? 1 : 0;
}

char expand_admin_token(const char* name, char kind, char* buf, char** flags)
{
    // Both outputs are emptied first, so every return of 'u' leaves an empty text and a null flags
    // pointer. A kind that does not match the token's attachment also ends in 'u', without a
    // message.
    buf[0] = '\0';
    if (flags)
        *flags = nullptr;
    token_ref tok(ADM_CLASS_ANY, name);
    if (!tok.info || tok.root_only())
        return 'u';
    const dev_info* i = tok.info;
    std::string dev, sep, fl;
    switch (kind) {
    case 'v':
        if (i->attach_type != ADM_ATTACH_VPIPPI)
            return 'u';
        dev = fitting(i->vpi_device);
        // The flag text brings its own leading comma, so the separator gives two in a row: device
        // "/dev/x" with the warn action on a COM1 token becomes "/dev/x,,w,type=COM1". Drives use
        // no separator and get a single comma, as in "/dos,r,w".
        sep = ",";
        fl = vpippi_item_flags(i);
        break;
    case 'r':
        if (i->attach_type != ADM_ATTACH_VPIPPI)
            return 'u';
        dev = fitting(i->ppi_device);
        break;
    case 'd': {
        if (i->attach_type != ADM_ATTACH_DIRECT)
            return 'u';
        char text[DEV_TEXT_SIZE];
        virtual_text(text, i);
        dev = text;
        sep = ",";
        fl = direct_item_flags(i);
        break;
    }
    case 'f':
        if (i->attach_type != ADM_ATTACH_DRIVE)
            return 'u';
        dev = fitting(i->drive_name);
        if (i->drive_options & ADM_DRIVE_READONLY)
            fl += ",r";
        if (i->drive_options & ADM_DRIVE_EXCLUSIVE)
            fl += ",e";
        fl += failure_flag(i);
        break;
    default:
        return 'u';
    }
    if (dev.size() + sep.size() + fl.size() + 1 > DEV_TEXT_SIZE)
        too_many();
    if (flags) {
        std::memcpy(buf, dev.c_str(), dev.size() + 1);
        std::memcpy(buf + dev.size() + 1, fl.c_str(), fl.size() + 1);
        *flags = buf + dev.size() + 1;
    } else {
        std::string all = dev + sep + fl;
        std::memcpy(buf, all.c_str(), all.size() + 1);
    }
    return kind;
}

void add_device(dev_list& list, const char* name, int cls)
{
    // The lookup is limited to the class, so a configured name that belongs to another class is
    // reported as not found instead of being attached in the wrong role.
    token_ref tok(cls, name);
    if (!tok.info) {
        if (!ignore_bad_tokens) {
            printmsg("TOKEN_NF_CLASS", MSG_FATAL, stderr, "%s%s", name, dev_class_name(cls));
            std::exit(10);
        }
        return;
    }
    const dev_info* i = tok.info;
    if (tok.root_only()) {
        if (i->failure_action == ADM_FAIL_IGNORE)
            return;
        std::string desc = token_desc(cls, name);
        bool abort = i->failure_action == ADM_FAIL_ABORT;
        printmsg("TOKEN_ROOT_ONLY_CLASS", abort ? unsigned{MSG_FATAL} : 0u, stderr, "%s%s%s", name,
                 dev_class_name(i->dev_class), desc.c_str());
        if (abort)
            std::exit(10);
        return;
    }
    if (i->attach_type == ADM_ATTACH_DIRECT)
        return add_direct(list, i, name);
    if (i->attach_type == ADM_ATTACH_VPIPPI) {
        // saveit takes item1 and first as writable text, so it is given local copies; the token
        // record and the caller's name are not handed over for change.
        std::string v = fitting(i->vpi_device), p = fitting(i->ppi_device), n = name;
        return saveit(v.data(), p.c_str(), vpippi_item_flags(i), list, n.data(), name);
    }
    // Neither direct nor through a device pair: such a token cannot become an item here. It ends
    // the launch unless bad tokens are ignored, and then it is skipped.
    if (!ignore_bad_tokens)
        not_found(name);
}

void add_direct(dev_list& list, const dev_info* i, const char* name)
{
    char v[DEV_TEXT_SIZE], p[DEV_TEXT_SIZE];
    virtual_text(v, i);
    // A physical twin of count 0 is the virtual list.
    bool io = i->phys_io_count != 0, irq = i->phys_irq_count != 0, mem = i->phys_mem_count != 0,
         dma = i->phys_dma_count != 0;
    // Each of the four lists is chosen on its own. With ports 300-30f and no twin, and interrupt 5
    // with the physical twin 7, the virtual text is ".300-30f.5.." and the physical one
    // ".300-30f.7..".
    direct_text(p, io ? i->phys_io_count : i->io_count, io ? i->phys_io_list : i->io_list,
                irq ? i->phys_irq_count : i->irq_count, irq ? i->phys_irq : i->irq,
                mem ? i->phys_mem_count : i->mem_count, mem ? i->phys_mem_list : i->mem_list,
                dma ? i->phys_dma_count : i->dma_count, dma ? i->phys_dma : i->dma);
    std::string n = name;
    saveit(v, p, direct_item_flags(i), list, n.data(), name);
}

// Returns 1 only when a direct item was handed to add_direct. Only the first port may hold a
// direct printer; on another port it is fatal, or skipped when bad tokens are ignored.
int add_lpt(dev_list& list, const char* name, int lpt1)
{
    token_ref tok(ADM_CLASS_PRINTER, name);
    if (!tok.info) {
        if (!ignore_bad_tokens)
            not_found(name);
        return 0;
    }
    if (tok.root_only()) {
        root_only_message(tok.info, name);
        return 0;
    }
    if (tok.info->attach_type != ADM_ATTACH_DIRECT)
        return 0;   // spoolers print through the bridge
    if (lpt1) {
        add_direct(list, tok.info, name);
        return 1;
    }
    if (!ignore_bad_tokens) {
        printmsg("LPT_BAD", MSG_FATAL, stderr);
        std::exit(10);
    }
    return 0;
}

void build_drive(dev_list& list, drive_record& drive)
{
    char text[3] = {static_cast<char>(std::toupper(static_cast<unsigned char>(drive.letter))), ':', '\0'};
    const char* name = drive.location ? drive.location : "";
    token_ref tok(ADM_CLASS_DOSDRIVE, name);
    // A missing token may be skipped when bad tokens are ignored, but a token that exists and is
    // not a drive is fatal in either case.
    if (!tok.info || tok.info->attach_type != ADM_ATTACH_DRIVE) {
        if (!tok.info && ignore_bad_tokens)
            return;
        printmsg("TOKEN_DRV_NF", MSG_FATAL, stderr, "%s%s", text, name);
        std::exit(10);
    }
    const dev_info* i = tok.info;
    if (tok.root_only()) {
        if (i->failure_action == ADM_FAIL_IGNORE)
            return;
        bool abort = i->failure_action == ADM_FAIL_ABORT;
        printmsg("TOKEN_DRV_ROOT_ONLY", abort ? unsigned{MSG_FATAL} : 0u, stderr, "%s%s%s", text,
                 i->drive_name ? i->drive_name : "", name);
        if (abort)
            std::exit(10);
        return;
    }
    // The drive's own settings and the token's options add up, so neither can lift a restriction
    // set by the other. This needs drive.flags to use the ADM_DRIVE_ bit values. Read-only from
    // one, exclusive from the other and the warn action give ",r,e,w".
    std::uint32_t opts = drive.flags | static_cast<std::uint32_t>(i->drive_options);
    std::string flags;
    if (opts & ADM_DRIVE_READONLY)
        flags += ",r";
    if (opts & ADM_DRIVE_EXCLUSIVE)
        flags += ",e";
    flags += failure_flag(i);
    std::string path = fitting(i->drive_name);
    // A drive hands over its letter text as first and the token name as second, whereas the
    // devices above pass the token name for both.
    saveit(text, path.c_str(), flags.c_str(), list, text, name);
}

// No token is looked up: the configured location itself becomes the second half of the item, so
// there is no root-only test and no failure flag, just ",cd" or ",cd,e".
void build_cdrom(dev_list& list, drive_record& drive)
{
    char text[3] = {static_cast<char>(std::toupper(static_cast<unsigned char>(drive.letter))), ':', '\0'};
    std::string flags = ",cd";
    if (drive.flags & DRIVE_EXCLUSIVE)
        flags += ",e";
    const char* where = drive.location ? drive.location : "";
    saveit(text, where, flags.c_str(), list, text, where);
}

void append_dec_list(char* text, std::size_t size, int count, const std::int32_t* numbers)
{
    std::size_t len = std::strlen(text);
    // Counts the dot, the NUL and one spare byte, and the check in the loop keeps the same
    // reserve. With 256 bytes the text therefore stops at 254 characters, and a longer list ends
    // the launch instead of being cut.
    if (len + 1 + 2 > size)
        too_many();
    text[len++] = '.';
    text[len] = '\0';
    for (int n = 0; n < count; ++n) {
        char num[16];
        int w = std::snprintf(num, sizeof num, n ? ",%d" : "%d", numbers[n]);
        if (len + static_cast<std::size_t>(w) + 2 > size)
            too_many();
        std::memcpy(text + len, num, static_cast<std::size_t>(w) + 1);
        len += static_cast<std::size_t>(w);
    }
}

void append_hex_ranges(char* text, std::size_t size, int count, const adm_range* ranges)
{
    std::size_t len = std::strlen(text);
    if (len + 1 + 2 > size)
        too_many();
    text[len++] = '.';
    text[len] = '\0';
    for (int n = 0; n < count; ++n) {
        char num[32];
        const char* comma = n ? "," : "";
        // A range whose ends are equal is written as one number: 300 to 30f followed by 3f0 to 3f0
        // gives ".300-30f,3f0". The numbers are hexadecimal without a prefix.
        int w = ranges[n].end == ranges[n].start
                    ? std::snprintf(num, sizeof num, "%s%x", comma, static_cast<unsigned>(ranges[n].start))
                    : std::snprintf(num, sizeof num, "%s%x-%x", comma, static_cast<unsigned>(ranges[n].start),
                                    static_cast<unsigned>(ranges[n].end));
        if (len + static_cast<std::size_t>(w) + 2 > size)
            too_many();
        std::memcpy(text + len, num, static_cast<std::size_t>(w) + 1);
        len += static_cast<std::size_t>(w);
    }
}

// Each flag carries its leading comma so that pieces can be joined without further care; an action
// not listed adds nothing.
const char* failure_flag(const dev_info* info)
{
    switch (info->failure_action) {
    case ADM_FAIL_ABORT: return ",a";
    case ADM_FAIL_WARN: return ",w";
    case ADM_FAIL_IGNORE: return ",g";
    default: return "";
    }
}

const char* direct_item_flags(const dev_info* info)
{
    // The buffer is shared by all calls, so the result holds only until the next one and has to be
    // used or copied before that.
    static char text[32];
    std::snprintf(text, sizeof text, "%s%s", failure_flag(info), dev_class_type(info->dev_class));
    return text;
}

const char* vpippi_item_flags(const dev_info* info)
{
    static char text[32];
    int o = info->vpippi_options;
    // The order is fixed: failure action, then c, m and rs, then the type, as in ",w,c,type=COM2".
    // The static buffer is separate from the one in direct_item_flags but has the same short life.
    std::snprintf(text, sizeof text, "%s%s%s%s%s", failure_flag(info), (o & ADM_VPI_CLOSEPPI) ? ",c" : "",
                  (o & ADM_VPI_AUTOMOUSE) ? ",m" : "", (o & ADM_VPI_PPISTREAMS) ? ",rs" : "",
                  dev_class_type(info->dev_class));
    return text;
}

const char* dev_class_type(int cls)
{
    // Indexed by the ADM_CLASS_ value, so the entries must stay in the order of those constants,
    // and a new class needs an entry both here and in dev_class_name. Values outside the range get
    // the fallback text.
    static const char* const types[] = {",type=LPT",    ",type=COM1",  ",type=COM2", ",type=CUSTOM",
                                        ",type=DRIVE",  ",type=MOUSE", ",type=EMS"};
    return cls >= 0 && cls < ADM_CLASS_COUNT ? types[cls] : ",type=unknown";
}

const char* dev_class_name(int cls)
{
    static const char* const names[] = {"Printer", "COM1", "COM2", "Custom", "Drive", "Mouse", "EMS"};
    return cls >= 0 && cls < ADM_CLASS_COUNT ? names[cls] : "?";
}

void do_config(dev_list& k, dev_list& s, dev_list& m)
{
    // Ports, custom devices, ems and printers go to k, drives to s and the mouse to m. Words of
    // the attach string have to be applied beforehand, because resolve_devstr edits the very
    // fields read here.
    session_config* c = session_cfg;
    if (!c)
        return;
    if (c->com1)
        add_device(k, c->com1, ADM_CLASS_COM1);
    if (c->com2)
        add_device(k, c->com2, ADM_CLASS_COM2);
    for (int i = 0; i < c->customdev_count; ++i)
        if (c->customdev[i])
            add_device(k, c->customdev[i], ADM_CLASS_CUSTOM);
    for (int i = 0; c->drives && i < cfg_drive_count; ++i) {
        if (c->drives[i].kind == DRIVE_TOKEN)
            build_drive(s, c->drives[i]);
        else if (c->drives[i].kind == DRIVE_CDROM)
            build_cdrom(s, c->drives[i]);
    }
    static const char by_display[] = {'n', 'm', 'h', 'c', 'v'};
    // The table covers types 0 to 4; a larger value leaves screen_type as it was.
    if (c->displaytype < sizeof by_display)
        screen_type = by_display[c->displaytype];
    if (c->ems != 0) {
        bool item = true;
        if (c->session == SESSION_WIN3X && c->windowsmode == 0) {
            c->ems = 0;
            DOS_TRACE("Ignoring ems setting\n");
        } else if (c->session == SESSION_WIN9X) {
            // The zero is written back to the configuration, so get_ems_kb reports no memory from
            // here on as well.
            c->ems = 0;
            item = false;
            DOS_TRACE("Ignoring ems setting\n");
        }
        if (item) {
            char name[24];
            std::snprintf(name, sizeof name, "ems%d", c->ems);
            add_device(k, name, ADM_CLASS_EMS);
        }
    }
    char* lpts[] = {c->lpt1, c->lpt2, c->lpt3};
    // The last argument is true just for the first port, the one place where add_lpt accepts a
    // direct printer.
    for (int n = 0; n < 3; ++n)
        if (lpts[n])
            add_lpt(k, lpts[n], n == 0);
    if (c->mouse)
        add_device(m, c->mouse, ADM_CLASS_MOUSE);
}

std::uint32_t get_ems_kb()
{
    // A missing configuration and a zero or negative setting give 0; a setting of 4 gives 4096.
    return session_cfg && session_cfg->ems > 0 ? static_cast<std::uint32_t>(session_cfg->ems) * 1024u : 0;
}

std::uint32_t get_display_buf_kb()
{
    return memimg_winbuf_kb(static_cast<std::uint32_t>(get_dosmemsize_k()), xkelvo_mode() != 0);
}
