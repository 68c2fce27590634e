/*
 * Takes a shot through its states and writes the picture. The state lives in
 * `st.compose.photo_state`, and each change is made under its lock: arm_photo sets `due`,
 * photo_due trades `due` for `saving`, and finish_photo clears `saving` and raises `seq`.
 * start_photo_save runs save_photo on a detached thread, which converts the pixels, picks a free
 * name, writes the PNG and reports through finish_photo or photo_fail. A separate process-wide
 * count of running saves, with its own mutex, is what wait_for_photo_saves watches.
 */
#include "app/output/photo.hpp"

#include <spng.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "app/config/config.hpp"
#include "app/state/state.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "platform/system/folders.hpp"
#include "platform/vcam/vcam.hpp"

namespace mirun::app {
namespace {

constexpr std::string_view kTarget = "mirun_app::photo";
// Counted from the arming, not from the shot: a 3 s timer has outlived the gap by the time it
// fires.
constexpr auto kFloodGap = std::chrono::milliseconds(1500);
constexpr uint32_t kMaxSec = 10;

// Photos being written, so closing the program can wait for them.
struct Saves {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by `mu`. It counts saves from before their thread starts until their outcome is
    // recorded.
    size_t running = 0;
};
Saves& saves() {
    static Saves s;
    return s;
}

}  // namespace

// The caller holds the photo state's lock. `now` may lie before `armed_at`, because arm_photo
// reads the clock before it waits for the lock; that counts as busy. A gap of exactly 1500 ms is
// free again.
bool photo_busy(const PhotoState& p, Clock::time_point now) {
    if (p.due || p.saving) return true;
    return p.armed_at && (now < *p.armed_at || now - *p.armed_at < kFloodGap);
}

bool arm_photo(SharedState& st, uint32_t sec, std::string_view src) {
    if (!config::photo_enabled()) return false;
    const uint32_t s = std::min(sec, kMaxSec);
    const auto now = Clock::now();
    // Held to the end, so checking and arming are one step and two callers cannot both arm.
    auto p = st.compose.photo_state.lock();
    // photo_busy would refuse this too; testing it first only lets the log tell "busy" from
    // "flood".
    if (p->due || p->saving) {
        base::log::info(kTarget, "photo: ignored reason=busy");
        return false;
    }
    if (photo_busy(*p, now)) {
        base::log::info(kTarget, "photo: ignored reason=flood");
        return false;
    }
    // With 0 seconds the time is already reached, so the next photo_due fires.
    p->due = now + std::chrono::seconds(s);
    p->total_ms = s * 1000;
    p->armed_at = now;
    base::log::info(kTarget, "photo: armed sec={} src={}", s, src);
    return true;
}

// `due` becomes `saving` under one lock, so the shot never looks idle in between. After true, the
// caller must bring the shot to finish_photo or photo_fail, or arm_photo refuses from then on.
bool photo_due(SharedState& st) {
    auto p = st.compose.photo_state.lock();
    if (!p->due || Clock::now() < *p->due) return false;
    p->due.reset();
    p->saving = true;
    return true;
}

// `armed_at` and `seq` stay, so a cancelled shot still holds off the next one for the flood gap
// and does not count as an outcome.
void cancel_photo(SharedState& st) { st.compose.photo_state.lock()->due.reset(); }

void finish_photo(SharedState& st, const std::expected<std::string, std::string>& outcome) {
    auto p = st.compose.photo_state.lock();
    p->saving = false;
    // Raised on success and failure alike, so a reader of photo_status can tell a new outcome from
    // the previous one. A failure keeps the old `last_file`.
    ++p->seq;
    if (outcome) {
        p->last_ok = true;
        p->last_file = *outcome;
        p->last_error.clear();
    } else {
        base::log::info(kTarget, "photo: failed {}", outcome.error());
        p->last_ok = false;
        p->last_error = outcome.error();
    }
}

void photo_fail(SharedState& st, const std::string& error) { finish_photo(st, std::unexpected(error)); }

PhotoStatus photo_status(SharedState& st) {
    const auto now = Clock::now();
    auto p = st.compose.photo_state.lock();
    PhotoStatus s;
    if (p->due) {
        s.counting = true;
        // Between the due time and the compositor's tick the shot is still counting with 0 ms
        // left; without this test the negative rest would wrap to a huge unsigned number.
        if (*p->due > now)
            s.remaining_ms = static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*p->due - now).count());
        s.total_ms = p->total_ms;
    }
    s.seq = p->seq;
    s.last_ok = p->last_ok;
    s.last_file = p->last_file;
    s.last_error = p->last_error;
    return s;
}

std::filesystem::path photo_dir() {
    if (auto d = config::photo_dir(); d && !d->empty()) return std::filesystem::path(*d);
    if (auto pictures = platform::system::pictures_dir()) return *pictures / "Mirun";
    if (auto exe = platform::vcam::executable_dir()) return *exe / "photos";
    return "photos";
}

// Names differ only by the second; unique_photo_path settles two shots with the same one.
std::string photo_file_name(const std::tm& t) {
    return fmt::format("Mirun_{:04}{:02}{:02}_{:02}{:02}{:02}.png", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                       t.tm_min, t.tm_sec);
}

// Only looks and creates nothing, so the path stays free until it is written.
std::filesystem::path unique_photo_path(const std::filesystem::path& dir, const std::string& name) {
    auto taken = [](const std::filesystem::path& p) {
        // The link itself is examined, so a dangling symlink counts as taken. Any error counts as
        // free, which also ends the search in a folder that cannot be read.
        std::error_code ec;
        (void)std::filesystem::symlink_status(p, ec);
        return !ec;
    };
    std::filesystem::path path = dir / name;
    // Split at the last dot: "a.b.png" becomes "a.b_2.png".
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    for (uint64_t n = 2; taken(path); ++n) path = dir / fmt::format("{}_{}{}", stem, n, ext);
    return path;
}

std::vector<uint8_t> photo_pixels_rgba(const base::VideoFrame& f, bool premultiplied) {
    const bool bgra = f.format == base::kFormatBgra;
    // Rounded down to whole pixels: 10 bytes in give 8 out.
    std::vector<uint8_t> out(f.data.size() / 4 * 4);
    for (size_t i = 0; i + 3 < f.data.size(); i += 4) {
        const uint8_t* s = f.data.data() + i;
        uint32_t r = bgra ? s[2] : s[0], g = s[1], b = bgra ? s[0] : s[2];
        const uint32_t a = s[3];
        if (premultiplied && a != 255) {
            // Alpha 0 has no colour to recover and would divide by zero.
            if (a == 0) {
                r = g = b = 0;
            } else {
                // Adding a / 2 rounds to nearest: 64 at alpha 128 gives (16320 + 64) / 128 = 128.
                // The cap catches colour brighter than its alpha allows: 200 at alpha 100 gives
                // 510, stored as 255.
                r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
                g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
                b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
            }
        }
        uint8_t* d = out.data() + i;
        d[0] = static_cast<uint8_t>(r);
        d[1] = static_cast<uint8_t>(g);
        d[2] = static_cast<uint8_t>(b);
        d[3] = static_cast<uint8_t>(a);
    }
    return out;
}

std::expected<void, std::string> write_photo_png(const std::filesystem::path& path, const std::vector<uint8_t>& rgba,
                                                 uint32_t width, uint32_t height) {
    if (size_t{width} * height * 4 != rgba.size() || width == 0 || height == 0)
        return std::unexpected(fmt::format("png: {}x{} does not match {} bytes", width, height, rgba.size()));
    std::error_code ec;
    // A bare file name has an empty parent, which stands for the current folder. A folder that
    // already exists is no error.
    std::filesystem::create_directories(path.parent_path().empty() ? "." : path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
    if (!ctx) return std::unexpected(std::string("png: no encoder"));
    spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    // Fast deflate: a canvas photo is mostly flat colour, and the compositor's machine is busy.
    spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 3);
    spng_ihdr ihdr{};
    ihdr.width = width;
    ihdr.height = height;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (int r = spng_set_ihdr(ctx.get(), &ihdr); r != 0) return std::unexpected(fmt::format("png: {}", spng_strerror(r)));
    // SPNG_FMT_PNG says the input is laid out as the header describes, here 8-bit RGBA; FINALIZE
    // adds the closing chunk.
    if (int r = spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE); r != 0)
        return std::unexpected(fmt::format("png: {}", spng_strerror(r)));
    size_t len = 0;
    int err = 0;
    // libspng hands the buffer over to the caller, so it is released with free and not with the
    // context.
    std::unique_ptr<void, void (*)(void*)> png(spng_get_png_buffer(ctx.get(), &len, &err), std::free);
    if (!png || err) return std::unexpected(fmt::format("png: {}", spng_strerror(err)));
    return base::write_file_atomic(path, std::string_view(static_cast<const char*>(png.get()), len));
}

// Reports exactly one outcome when it returns. When it throws it has reported none, and
// start_photo_save does so instead.
void save_photo(SharedState& st, const base::VideoFrame& frame, bool premultiplied) {
    const auto start = Clock::now();
    auto rgba = photo_pixels_rgba(frame, premultiplied);
    const size_t pixels = rgba.size() / 4;
    size_t clear = 0;
    for (size_t i = 3; i < rgba.size(); i += 4) clear += rgba[i] == 0;
    // Testing for no pixels also protects the division below. A fully clear canvas ends here,
    // before a folder or file is made.
    if (pixels == 0 || clear == pixels) return photo_fail(st, "empty");
    const size_t alpha0_pct = clear * 100 / pixels;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const auto path = unique_photo_path(photo_dir(), photo_file_name(local));
    if (auto w = write_photo_png(path, rgba, frame.width, frame.height); !w) return photo_fail(st, w.error());
    std::error_code ec;
    auto bytes = std::filesystem::file_size(path, ec);
    // The size is only for the log; the photo is saved even if it cannot be read.
    if (ec) bytes = 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    base::log::info(kTarget, "photo: saved file={} bytes={} alpha0_pct={} ms={}", path.string(), bytes, alpha0_pct, ms);
    finish_photo(st, path.filename().string());
}

void start_photo_save(std::shared_ptr<SharedState> state, base::VideoFrame frame, bool premultiplied) {
    {
        // Counted on the calling thread, so a wait that follows at once already sees this save.
        std::lock_guard lock(saves().mu);
        ++saves().running;
    }
    auto done = [] {
        std::lock_guard lock(saves().mu);
        --saves().running;
        saves().cv.notify_all();
    };
    // The captured shared_ptr keeps the state alive for the detached thread, and the frame is
    // moved in to spare a copy.
    auto t = base::spawn_thread("photo-save", [state, frame = std::move(frame), premultiplied, done] {
        // Declared outside the try, so it runs after the handlers: whoever sees the count reach 0
        // also finds the outcome recorded.
        struct Done {
            decltype(done) f;
            ~Done() { f(); }
        } guard{done};
        // A shot that ends in an exception (a large canvas the memory cannot copy) still ends:
        // left saving, it would refuse every later shot as busy.
        try {
            save_photo(*state, frame, premultiplied);
        } catch (const std::exception& e) {
            photo_fail(*state, fmt::format("save: {}", e.what()));
        } catch (...) {
            photo_fail(*state, "save: unknown exception");
            throw;
        }
    });
    // The thread's body never ran, so its count and the shot's `saving` are undone here.
    if (!t) {
        done();
        return photo_fail(*state, fmt::format("thread: {}", t.error()));
    }
    t->detach();
}

// Returns at once when nothing is running. The count covers the saves of every SharedState in the
// process.
bool wait_for_photo_saves(std::chrono::milliseconds limit) {
    std::unique_lock lock(saves().mu);
    return saves().cv.wait_for(lock, limit, [] { return saves().running == 0; });
}

}  // namespace mirun::app
