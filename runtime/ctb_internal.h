// Pieces of the code-set table module shared by its files and the loader's fuzz target.
#pragma once

#include "kelvo/ctb.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// A table file read whole, with the position of the next descriptor.
struct ctb_file {
    const std::vector<std::uint8_t>& image;
    std::size_t cursor;
};

int ctb_read_input_table(ctb_file& file, ctb_table* table);
int ctb_read_output_table(ctb_file& file, ctb_table* table);

// A table object from the bytes of a table file; null with ctb_errno.
ctb_table* ctb_table_from_image(std::vector<std::uint8_t> image);

// Drops `table` from the input and output selection.
void ctb_clear_selection(const ctb_table* table);
