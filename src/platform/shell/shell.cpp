/*
 * Holds what both shells share: the choice between them, the limit on call arguments, the test for
 * own pages, MIME types and the source of embedded pages. A page request is matched against the
 * table by exact path, inflated on first use, kept in a cache and returned with the type for its
 * extension.
 */
#include "platform/shell/shell.hpp"

#include <zlib.h>

#include <map>
#include <mutex>

#include "base/env.hpp"
#include "base/log.hpp"
#include "platform/shell/pages.hpp"

namespace mirun::platform::shell {

bool browser_shell_wanted() {
    // The match is exact: "Browser" does not count, and DISPLAY then decides.
    if (auto v = base::env::value("MIRUN_SHELL"); v && *v == "browser") return true;
    auto display = base::env::value("DISPLAY");
    return !display || display->empty();
}

std::unique_ptr<Shell> make_shell(ShellConfig config) {
    if (browser_shell_wanted()) return make_browser_shell(std::move(config));
    return make_webkit_shell(std::move(config));
}

std::size_t command_body_limit(const ShellConfig& config, std::string_view name) {
    return config.body_limit ? config.body_limit(name) : kMaxCommandBodyBytes;
}

bool is_own_page_uri(std::string_view uri) { return uri.starts_with("mirun://app/"); }

std::string mime_type_for(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
        {".svg", "image/svg+xml"},               {".png", "image/png"},
        {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                   {".webp", "image/webp"},
        {".ico", "image/x-icon"},                {".woff2", "font/woff2"},
        {".woff", "font/woff"},                  {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},           {".txt", "text/plain; charset=utf-8"},
        {".mp4", "video/mp4"},
    };
    for (auto [ext, mime] : table) {
        // The size test keeps the subtraction from wrapping on short paths. The comparison is
        // case-sensitive, so "a.PNG" falls through to the default type.
        if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return std::string(mime);
    }
    return "application/octet-stream";
}

namespace {

std::optional<std::string> inflate_page(const ui::EmbeddedPage& page) {
    std::string out(page.raw_size, '\0');
    uLongf out_len = static_cast<uLongf>(page.raw_size);
    int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len, page.zlib_data,
                        static_cast<uLong>(page.zlib_size));
    // out_len goes in as the buffer size and comes back as the bytes written, so a page that
    // inflates to fewer bytes than the table states is refused as well.
    if (rc != Z_OK || out_len != page.raw_size) return std::nullopt;
    return out;
}

}  // namespace

PageSource embedded_page_source(std::span<const ui::EmbeddedPage> pages) {
    struct Cache {
        std::mutex mutex;
        std::map<std::string, std::string, std::less<>> inflated;
    };
    // Shared, because copies of the returned std::function must use one cache. The span is only a
    // view, so the table must outlive them all.
    auto cache = std::make_shared<Cache>();
    return [pages, cache](std::string_view path) -> std::optional<PageBody> {
        if (path.empty()) path = "index.html";
        for (const auto& page : pages) {
            if (page.path == nullptr || path != page.path) continue;
            // Held while inflating and copying, so two threads never inflate the same page at
            // once.
            std::lock_guard lock(cache->mutex);
            auto it = cache->inflated.find(path);
            if (it == cache->inflated.end()) {
                auto bytes = inflate_page(page);
                if (!bytes) {
                    // Failures are not cached: each request tries again and logs again.
                    base::log::error("mirun_platform::shell", "embedded page {} is damaged", path);
                    return std::nullopt;
                }
                it = cache->inflated.emplace(std::string(path), std::move(*bytes)).first;
            }
            return PageBody{it->second, mime_type_for(path)};
        }
        return std::nullopt;
    };
}

}  // namespace mirun::platform::shell
