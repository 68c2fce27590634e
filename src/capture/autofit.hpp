#pragma once
// Auto-fit: from one still frame of a layer, a coarse foreground mask, the silhouette's head, neck
// and body, and the avatar scale and offset that frame a chosen shot, falling back to tighter shots
// when the requested one would cut the subject or leave the bottom empty.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/video_frame.hpp"

namespace mirun::capture {

// The layer fields the mask reads.
struct AutofitLayer {
    std::array<float, 4> trim{0, 0, 0, 0};  // top, bottom, left, right
    std::array<float, 4> src_rect{0, 0, 1, 1};
    bool alpha = false, chroma = false, chroma_auto = false;
    std::array<uint8_t, 3> chroma_rgb{0, 255, 0};
    float threshold = 0.5f;
    uint8_t key_color = 0;  // 0 none, 1 green, 2 blue, 3 magenta
    uint8_t mask = 0;       // 0 none, 1 circle, 2 square, 3 rect169
};

struct FgMask {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> cells;
};

struct AutofitAnalysis {
    float head_cx = 0, head_top = 0, head_w = 0, head_h = 0, head_w_h = 0, coverage = 0, body_bottom = 0,
          shoulder_ratio = 0;
    bool touches_top = false, touches_bottom = false, touches_left = false, touches_right = false;
};

enum class RefusalKind : uint8_t { NoSubject = 0, NotKeyed = 1, NoNeck = 2 };
struct AutofitRefusal {
    RefusalKind kind;
    float coverage = 0;
};

struct FitGeometry {
    float box_aspect = 1, source_aspect = 1;
    uint8_t mask = 0;
};

inline constexpr std::array<std::string_view, 5> kShotNames = {"up", "shoulder", "bust", "waist", "reset"};
inline constexpr uint8_t kShotReset = 4;
inline constexpr std::array<std::string_view, 4> kFallbackNames = {"bottom_empty", "top_clipped", "side_clipped",
                                                                  "bottom_clipped"};
inline constexpr uint8_t kFits = 4;

struct AutofitFraming {
    float scale = 1, offset_x = 0, offset_y = 0;
    uint8_t shot = 0;
    uint8_t reason = kFits;
};

struct AutofitReport {
    float scale = 0, offset_x = 0, offset_y = 0;
    std::string path;
    float coverage = 0, head_w = 0, head_h = 0, head_cx = 0, head_top = 0;
    std::string shot, requested_shot;
    std::optional<std::string> shot_fallback;
    float shoulder_ratio = 0, body_bottom = 0;
    float win_u0 = 0, win_u1 = 0, win_v0 = 0, win_v1 = 0;
};

FgMask build_fg_mask(const base::VideoFrame& frame, const AutofitLayer& layer, uint32_t grid);
std::variant<AutofitAnalysis, AutofitRefusal> analyze_autofit(const FgMask& mask);
// no_fallback: return the requested shot's own framing even when it does not fit.
AutofitFraming autofit_with_fallback(const AutofitAnalysis& a, const FitGeometry& g, uint8_t requested,
                                     bool no_fallback = false);
struct Window {
    float u0, u1, v0, v1;
};
Window visible_window(const FitGeometry& g, float scale, float offset_x, float offset_y);

AutofitReport success_report(const AutofitAnalysis& a, const AutofitFraming& f, const FitGeometry& g,
                             uint8_t requested);
AutofitReport refusal_report(const AutofitRefusal& r, uint8_t requested);
std::string refusal_text(const AutofitRefusal& r);
// The report as a JSON object, keys in their fixed order.
std::string serialize_autofit_report(const AutofitReport& report);

// Debugging output; `dir` empty means nothing is written.
void dump_autofit_debug(const std::string& dir, const std::string& layer_name, const FgMask& mask,
                        const AutofitReport& report);

}  // namespace mirun::capture
