/*
 * Makes random identifiers and keeps them in one-line files of the data folder. The loader returns
 * the file's id if accepted_id takes it; otherwise it calls the given maker, writes the result and
 * returns it only once the write has succeeded. Digit count and maker are parameters and have to
 * agree, or each start would refuse the id saved before.
 */
#include "app/store/install_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "app/store/settings.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace mirun::app {

std::optional<std::string> load_or_create_id_file(const char* file, size_t digits, std::string (*make)(),
                                                  const char* fail_text) {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    auto path = *dir / file;
    if (auto text = read_data_file(path); text && *text)
        if (auto id = accepted_id(**text, digits)) return id;
    std::string id = make();
    std::error_code ec;
    // The error code is not looked at, because a folder that could not be made shows up as a
    // failed write just below.
    std::filesystem::create_directories(*dir, ec);
    if (auto w = base::write_file_atomic(path, id); !w) {
        base::log::warn("mirun_app::install_id", "{} e={}", fail_text, w.error());
        return std::nullopt;
    }
    return id;
}

std::string new_uuid_v4_hex() {
    unsigned char b[16];
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are filled.
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("system random source failed: ") + std::strerror(errno));
        got += static_cast<size_t>(n);
    }
    // Keeps the low four bits and sets the high ones: 0xab becomes 0x4b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    // Replaces the top two bits with 10: 0xff becomes 0xbf.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // variant 1
    std::string out;
    for (unsigned char c : b) out += fmt::format("{:02x}", c);
    return out;
}

// These digits come from bytes 0 to 3, ahead of the fixed version and variant bits, so all 32 bits
// are random.
std::string new_short_id() { return new_uuid_v4_hex().substr(0, 8); }

std::optional<std::string> accepted_id(std::string_view content, size_t digits) {
    std::string t = base::env::trim_unicode_space(content);
    if (t.size() != digits) return std::nullopt;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
    return t;
}

std::optional<std::string> load_or_create_install_id() {
    return load_or_create_id_file("install_id", 32, new_uuid_v4_hex, "install_id を保存できず（計測は粗くなるが動作に影響なし）");
}

}  // namespace mirun::app
