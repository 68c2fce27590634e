#pragma once
// Serves the compressed pages built into the executable.
#include <span>

#include "platform/shell/shell.hpp"
#include "ui/embedded_pages.hpp"

namespace mirun::platform::shell {

// Inflates each page on first request and keeps it; paths are relative ("index.html",
// "vendor/x.js"); anything that escapes the folder or is not in the table is unknown.
PageSource embedded_page_source(std::span<const ui::EmbeddedPage> pages);

}  // namespace mirun::platform::shell
