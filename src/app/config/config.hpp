#pragma once
// The program's own MIRUN_* switches, one reader each, by the reading rules of base/env. Every
// reader reads the environment afresh on each call, so a change takes effect at the next use;
// what the program fixes once per run is read by read_startup_config.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirun::app::config {

// Read once, by start-up, before any worker thread.
struct StartupConfig {
    std::optional<std::string> canvas;     // MIRUN_CANVAS, "WxH": the canvas size when none is saved
    std::optional<uint32_t> bitrate_kbps;  // MIRUN_BITRATE_KBPS the user set: wins over the saved bitrate
};
StartupConfig read_startup_config();

// A bitrate text: an unsigned 32-bit decimal number, an optional leading '+', above 0.
std::optional<uint32_t> parse_bitrate_kbps(std::string_view text);
// The bitrate the encoders use for this run: the user's value when set, else the saved one.
uint32_t encoder_bitrate_kbps(const StartupConfig& startup, uint32_t saved_kbps);

// Flags, on unless their variable is exactly "0".
bool gameshare_enabled();        // MIRUN_GAMESHARE
bool gameshare_ab_enabled();     // MIRUN_GAMESHARE_AB
bool alpha_pack_enabled();       // MIRUN_ALPHA_PACK
bool lobby_idle_enabled();       // MIRUN_LOBBY_IDLE
bool gpu_enabled();              // MIRUN_GPU
bool composite_send_enabled();   // MIRUN_COMPOSITE_SEND
bool persist_user_id_enabled();  // MIRUN_PERSIST_USER_ID
bool layout_guide_enabled();     // MIRUN_LAYOUT_GUIDE
bool photo_enabled();            // MIRUN_PHOTO
bool camera_cutout_enabled();    // MIRUN_CAMERA_CUTOUT
bool room_items_enabled();       // MIRUN_ROOMITEMS
bool roombg_enabled();           // MIRUN_ROOMBG
bool roombg_video_enabled();     // MIRUN_ROOMBG_VIDEO, and only while roombg_enabled
bool hwencode_enabled();         // MIRUN_HWENCODE
bool hwdecode_enabled();         // MIRUN_HWDECODE
bool inproc_codec_enabled();     // MIRUN_INPROC_CODEC ("0": external codec process)
bool preview_hq_enabled();       // MIRUN_PREVIEW_HQ
bool recv_keyframe_request_enabled();  // MIRUN_RECV_KEYFRAME_REQUEST
bool hw_debug_upload_enabled();  // MIRUN_HW_DEBUG: the hardware-debug report goes to the service
bool diag_enabled();             // MIRUN_DIAG
bool stream_overlay_enabled();   // MIRUN_STREAM_OVERLAY
bool autofit_enabled();          // MIRUN_AUTOFIT

// On only for exactly "1".
bool roombg_debug_enabled();     // MIRUN_ROOMBG_DEBUG
bool alpha_pack_assume_peers();  // MIRUN_ALPHA_PACK_ASSUME_PEERS
bool alpha_pack_assume_recv();   // MIRUN_ALPHA_PACK_ASSUME_RECV
bool share_debug_enabled();      // MIRUN_SHARE_DEBUG
bool autojoin_enabled();         // MIRUN_AUTOJOIN
bool diag_debug_enabled();       // MIRUN_DIAG_DEBUG
// MIRUN_GPU_SOFTWARE: GPU composition even when the only renderer is a software rasteriser,
// which otherwise composes on the CPU path (far cheaper there).
bool gpu_software_forced();
bool stream_mode_forced();       // MIRUN_STREAM_MODE
bool autofit_no_fallback();      // MIRUN_AUTOFIT_NO_FALLBACK
bool camcut_debug_enabled();     // MIRUN_CAMCUT_DEBUG
bool camcut_break_enabled();     // MIRUN_CAMCUT_BREAK

// On when set to anything.
bool send_debug_enabled();       // MIRUN_SEND_DEBUG
bool vcam_debug_enabled();       // MIRUN_VCAM_DEBUG
bool trim_debug_enabled();       // MIRUN_TRIM_DEBUG
bool legacy_source_enabled();    // MIRUN_LEGACY_SOURCE

// MIRUN_ENCODER is not exactly "sw".
bool hw_encoder_allowed();

// Values, unchanged; nothing when unset or not text.
std::optional<std::string> debug_source();               // MIRUN_DEBUG_SOURCE
std::optional<std::string> dump_recv();                  // MIRUN_DUMP_RECV
std::optional<std::string> debug_hwdecode_kill_after();  // MIRUN_DEBUG_HWDECODE_KILL_AFTER
std::optional<std::string> vad_threshold();              // MIRUN_VAD_THRESHOLD
std::optional<std::string> discord_webhook();            // MIRUN_DISCORD_WEBHOOK
std::optional<std::string> signal_base();                // MIRUN_SIGNAL_BASE
std::optional<std::string> name();                       // MIRUN_NAME
std::optional<std::string> room();                       // MIRUN_ROOM
// MIRUN_FAKE_CAMERA: the PNG standing in for a camera, when set and not empty.
std::optional<std::string> fake_camera();
// MIRUN_AUTOFIT_DEBUG: the folder for auto-fit mask dumps ("1": the temporary folder); nothing
// when unset, empty or "0".
std::optional<std::string> autofit_debug_dir();
std::optional<std::string> photo_dir();                  // MIRUN_PHOTO_DIR
// MIRUN_INSTANCE unchanged, when set and not blank after trimming Unicode white space.
std::optional<std::string> instance_name();

}  // namespace mirun::app::config
