// Files compiled into the program (see cmake/embed.cmake).
#pragma once

#include <cstddef>

// The local front end's one page, packed with Brotli.
extern const unsigned char tovra_frontend_index_br[];
extern const std::size_t tovra_frontend_index_br_size;

// The 32x32 icon as raw RGBA, rows top to bottom.
extern const unsigned char tovra_icon32_rgba[];
extern const std::size_t tovra_icon32_rgba_size;
