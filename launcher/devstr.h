// Device strings: the attach string and the configured devices become the
// three device lists (kbuf, sbuf, mbuf), and device tokens become device
// texts and items.
//
// A saved item reads: a blank, item1, "=", item2, then "," and the flag set
// when there is one, then ",TOKEN1=" and the name the user or the
// configuration wrote.
#pragma once

#include "kelvo/devlists.h"

#include <cstddef>
#include <cstdint>

struct dev_info;
struct drive_record;
struct adm_range;

// The end of a list being filled and the room left behind it. An append
// that does not fit writes nothing and marks the list; do_devstr then
// stops with AOPT_TOOMANY.
struct dev_list {
    char* end;
    std::size_t room;   // bytes left, the NUL included
    bool overflow = false;
};

inline constexpr std::size_t DEV_TEXT_SIZE = 256;   // one expanded device text
inline constexpr std::size_t DEV_NAME_MAX = 79;     // a word's name in the attach string
inline constexpr int DIRECT_RANGES = 48;
inline constexpr int DIRECT_LIST = 15;              // slots; at most 14 numbers are read

// 1 when the attach string holds a:=b: or b:=a:; read by the VM process.
extern int swap_ab_flop;

void do_devstr(char* attach, char* kbuf, std::size_t klen, char* sbuf, std::size_t slen, char* mbuf,
               std::size_t mlen);
void do_config(dev_list& k, dev_list& s, dev_list& m);
void strip_token_signs(char* attach);
void split_dev_item(char* text, char** item1, char** item2, char** next);
char* split_dev_flags(char* side);

struct direct_spec {
    adm_range* vports;
    adm_range* vmem;
    adm_range* pports;
    adm_range* pmem;
    std::int32_t* virqs;
    std::int32_t* vdmas;
    std::int32_t* pirqs;
    std::int32_t* pdmas;
};
void parse_direct(const char* vside, const char* pside, const direct_spec& out, int ranges, const char* first,
                  const char* second);
void saveit(char* item1, const char* item2, const char* flags, dev_list& list, char* first, const char* second);
int parse_svrattach(char* item1, const char* item2, const char* flags, char* first, const char* second);
void no_dups(char* list);

// Device tokens.
void resolve_devstr(char* attach);
int convert_complex(const char* word, char sign);
void blank_word(char* pos);
// Writes the token's device text of the kind asked into buf (DEV_TEXT_SIZE
// bytes): 'v' virtual device, 'r' real device, 'd' direct device item,
// 'f' drive; the kind on success, else 'u'. With flags, the text is ended
// after the device part and *flags points at the flags behind it.
char expand_admin_token(const char* name, char kind, char* buf, char** flags = nullptr);
void add_device(dev_list& list, const char* name, int cls);
void add_direct(dev_list& list, const dev_info* info, const char* name);
int add_lpt(dev_list& list, const char* name, int lpt1);
void build_drive(dev_list& list, drive_record& drive);
void build_cdrom(dev_list& list, drive_record& drive);
void append_dec_list(char* text, std::size_t size, int count, const std::int32_t* numbers);
void append_hex_ranges(char* text, std::size_t size, int count, const adm_range* ranges);
const char* failure_flag(const dev_info* info);
const char* direct_item_flags(const dev_info* info);
const char* vpippi_item_flags(const dev_info* info);
const char* dev_class_type(int cls);
const char* dev_class_name(int cls);
std::uint32_t get_ems_kb();
std::uint32_t get_display_buf_kb();

// Tests: the once-per-run state back to its start.
void devstr_reset_for_tests();
