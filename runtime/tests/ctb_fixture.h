// Test helpers: table files built byte by byte, a private directory, and a
// fixed-path table pointing the converter directory there.
#pragma once

#include "kelvo/ctb.h"
#include "kelvo/ctb_format.h"
#include "kelvo/paths.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace ctbtest {

using bytes = std::vector<std::uint8_t>;

// Writes a table file in the on-disk format, independently of the loader.
struct table_builder {
    struct input {
        kelvo::ctbfile::input_desc d{};
        bytes data;
    };
    struct output {
        kelvo::ctbfile::output_desc d{};
        bytes data;
    };
    std::uint16_t default_code = '?';
    std::vector<input> inputs;
    std::vector<output> outputs;
    bytes subst;

    table_builder& input_linear(std::uint8_t first, std::uint8_t last, std::uint16_t add);
    table_builder& input_linear2(std::uint8_t first, std::uint8_t last, std::uint8_t first2,
                                 std::uint8_t last2, std::uint16_t add);
    table_builder& input_table(std::uint8_t first, const std::vector<std::uint16_t>& codes);
    // One row per second byte, one column per first byte.
    table_builder& input_matrix(std::uint8_t first, std::uint8_t last, std::uint8_t first2,
                                std::uint8_t last2, const std::vector<std::uint16_t>& codes);
    table_builder& input_list(std::uint8_t first, std::uint8_t last,
                              const std::vector<std::pair<std::uint8_t, std::uint16_t>>& entries);
    table_builder& output_linear(std::uint16_t first, std::uint16_t last, std::uint16_t add,
                                 bool two_byte = false);
    // Two-byte entries {flags, byte}.
    table_builder& output_table(std::uint16_t first, std::uint16_t last, std::uint16_t flags,
                                const std::vector<std::array<std::uint8_t, 2>>& entries);
    // Four-byte entries {flags, byte, first, second}.
    table_builder& output_wide(std::uint16_t first, std::uint16_t last, std::uint16_t flags,
                               const std::vector<std::array<std::uint8_t, 4>>& entries);
    table_builder& substitute(std::uint16_t code, const std::string& text);

    bytes build() const;
};

// A private directory, removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const bytes& data, unsigned mode = 0644) const;
    void write_text(const std::string& name, const std::string& text, unsigned mode = 0644) const;
};

// Points the converter directory at a private directory, clears CTBPATH and
// the conversion options, and releases every table a test registers.
class ctb_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Loads `name` from the fixture directory (CTBPATH = dir).
    ctb_table* load(const std::string& name);
    ctb_table* keep(ctb_table* t);
    void select(ctb_table* out, ctb_table* in);

    temp_dir dir;
    temp_dir libdir;
    kelvo::fixed_paths paths_table{};
    std::vector<ctb_table*> tables;
};

std::vector<ucs2> u16(std::initializer_list<unsigned> codes);
std::string str(const unsigned char* p, int n);

} // namespace ctbtest
