#pragma once
// The UI pages, compressed into the executable at build time (see cmake/embed_pages.py).
#include <cstddef>
#include <span>

namespace mirun::ui {

struct EmbeddedPage {
    const char* path;              // relative to ui/, e.g. "index.html"
    const unsigned char* zlib_data;
    size_t zlib_size;
    size_t raw_size;
};

std::span<const EmbeddedPage> embedded_pages();

}  // namespace mirun::ui
