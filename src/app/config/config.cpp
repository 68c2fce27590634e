/*
 * Turns environment variables into typed settings through the helpers in base/env, which decide
 * how a raw variable is read. Nothing is cached here: apart from the start-up values, a setting is
 * looked up again at each call, so two calls can disagree if the environment changes between them.
 * The start-up values are gathered into one struct that the caller keeps and hands back when the
 * encoder bitrate is chosen. The on/off readers differ in how they treat an unset variable or an
 * odd value, so moving a switch from one helper to another changes its default.
 */
#include "app/config/config.hpp"

#include <filesystem>

#include "base/env.hpp"

namespace mirun::app::config {

using base::env::exactly_one;
using base::env::flag;
using base::env::value;

StartupConfig read_startup_config() {
    StartupConfig c;
    // Kept as raw text: the size is not parsed or checked here.
    c.canvas = value("MIRUN_CANVAS");
    // A text that fails to parse leaves the field empty, exactly as if the variable were unset, so
    // the saved bitrate then applies.
    if (auto v = value("MIRUN_BITRATE_KBPS")) c.bitrate_kbps = parse_bitrate_kbps(*v);
    return c;
}

std::optional<uint32_t> parse_bitrate_kbps(std::string_view s) {
    // Only one sign is dropped: "+800" gives 800, while "++800" fails at the second '+' in the
    // digit loop.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    // Ten digits are enough for any 32-bit value and keep the 64-bit sum below from overflowing.
    // Leading zeros count towards the limit, so "00000000800" with its 11 characters is rejected.
    if (s.empty() || s.size() > 10) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten digits can still exceed 32 bits: 4294967295 passes and 4294967296 is refused, which
    // keeps the cast below lossless.
    if (n == 0 || n > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(n);
}

uint32_t encoder_bitrate_kbps(const StartupConfig& startup, uint32_t saved_kbps) {
    // The saved value is passed on unchecked, so a saved 0 comes back as 0.
    return startup.bitrate_kbps.value_or(saved_kbps);
}

bool gameshare_enabled() { return flag("MIRUN_GAMESHARE"); }
bool gameshare_ab_enabled() { return flag("MIRUN_GAMESHARE_AB"); }
bool alpha_pack_enabled() { return flag("MIRUN_ALPHA_PACK"); }
bool lobby_idle_enabled() { return flag("MIRUN_LOBBY_IDLE"); }
bool gpu_enabled() { return flag("MIRUN_GPU"); }
bool composite_send_enabled() { return flag("MIRUN_COMPOSITE_SEND"); }
bool persist_user_id_enabled() { return flag("MIRUN_PERSIST_USER_ID"); }
bool layout_guide_enabled() { return flag("MIRUN_LAYOUT_GUIDE"); }
bool photo_enabled() { return flag("MIRUN_PHOTO"); }
bool camera_cutout_enabled() { return flag("MIRUN_CAMERA_CUTOUT"); }
bool room_items_enabled() { return flag("MIRUN_ROOMITEMS"); }
bool roombg_enabled() { return flag("MIRUN_ROOMBG"); }
// MIRUN_ROOMBG=0 switches the video off too, whatever MIRUN_ROOMBG_VIDEO holds.
bool roombg_video_enabled() { return flag("MIRUN_ROOMBG_VIDEO") && roombg_enabled(); }
bool hwencode_enabled() { return flag("MIRUN_HWENCODE"); }
bool hwdecode_enabled() { return flag("MIRUN_HWDECODE"); }
bool inproc_codec_enabled() { return flag("MIRUN_INPROC_CODEC"); }
bool preview_hq_enabled() { return flag("MIRUN_PREVIEW_HQ"); }
bool recv_keyframe_request_enabled() { return flag("MIRUN_RECV_KEYFRAME_REQUEST"); }
bool hw_debug_upload_enabled() { return flag("MIRUN_HW_DEBUG"); }
bool diag_enabled() { return flag("MIRUN_DIAG"); }
bool stream_overlay_enabled() { return flag("MIRUN_STREAM_OVERLAY"); }
bool autofit_enabled() { return flag("MIRUN_AUTOFIT"); }

bool roombg_debug_enabled() { return exactly_one("MIRUN_ROOMBG_DEBUG"); }
bool autofit_no_fallback() { return exactly_one("MIRUN_AUTOFIT_NO_FALLBACK"); }
bool camcut_debug_enabled() { return exactly_one("MIRUN_CAMCUT_DEBUG"); }
bool camcut_break_enabled() { return exactly_one("MIRUN_CAMCUT_BREAK"); }

std::optional<std::string> fake_camera() {
    auto v = value("MIRUN_FAKE_CAMERA");
    if (!v || v->empty()) return std::nullopt;
    return v;
}

std::optional<std::string> autofit_debug_dir() {
    auto v = value("MIRUN_AUTOFIT_DEBUG");
    if (!v || v->empty() || *v == "0") return std::nullopt;
    if (*v == "1") return std::filesystem::temp_directory_path().string();
    return v;
}
bool alpha_pack_assume_peers() { return exactly_one("MIRUN_ALPHA_PACK_ASSUME_PEERS"); }
bool alpha_pack_assume_recv() { return exactly_one("MIRUN_ALPHA_PACK_ASSUME_RECV"); }
bool share_debug_enabled() { return exactly_one("MIRUN_SHARE_DEBUG"); }
bool autojoin_enabled() { return exactly_one("MIRUN_AUTOJOIN"); }
bool diag_debug_enabled() { return exactly_one("MIRUN_DIAG_DEBUG"); }
bool gpu_software_forced() { return exactly_one("MIRUN_GPU_SOFTWARE"); }
bool stream_mode_forced() { return exactly_one("MIRUN_STREAM_MODE"); }

// These four test presence, not content, so MIRUN_SEND_DEBUG=0 switches the debugging on.
bool send_debug_enabled() { return base::env::is_set("MIRUN_SEND_DEBUG"); }
bool vcam_debug_enabled() { return base::env::is_set("MIRUN_VCAM_DEBUG"); }
bool trim_debug_enabled() { return base::env::is_set("MIRUN_TRIM_DEBUG"); }
bool legacy_source_enabled() { return base::env::is_set("MIRUN_LEGACY_SOURCE"); }

// An unset variable compares unequal to "sw", so hardware encoding is allowed by default. The
// match is case-sensitive: "SW" allows it as well.
bool hw_encoder_allowed() { return value("MIRUN_ENCODER") != "sw"; }

std::optional<std::string> debug_source() { return value("MIRUN_DEBUG_SOURCE"); }
std::optional<std::string> dump_recv() { return value("MIRUN_DUMP_RECV"); }
std::optional<std::string> debug_hwdecode_kill_after() { return value("MIRUN_DEBUG_HWDECODE_KILL_AFTER"); }
std::optional<std::string> vad_threshold() { return value("MIRUN_VAD_THRESHOLD"); }
std::optional<std::string> discord_webhook() { return value("MIRUN_DISCORD_WEBHOOK"); }
std::optional<std::string> signal_base() { return value("MIRUN_SIGNAL_BASE"); }
std::optional<std::string> name() { return value("MIRUN_NAME"); }
std::optional<std::string> room() { return value("MIRUN_ROOM"); }
std::optional<std::string> photo_dir() { return value("MIRUN_PHOTO_DIR"); }

std::optional<std::string> instance_name() {
    auto v = value("MIRUN_INSTANCE");
    // Trimming serves only the blank test; " a " is returned with its spaces.
    if (!v || base::env::trim_unicode_space(*v).empty()) return std::nullopt;
    return v;
}

}  // namespace mirun::app::config
