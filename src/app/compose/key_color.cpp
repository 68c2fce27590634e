/*
 * Samples a picture's pixels to decide between drawing it by its own alpha and keying out a
 * backdrop colour, and writes the decision into the matching layer. detect_layer_key_colors does
 * this for the capture sources it is given and key_color_readback for peer layers; both hold the
 * layer lock throughout, so frames are sampled under it. The HSL functions at the end are
 * independent of this and compute the colour shown while someone speaks.
 */
#include "app/compose/key_color.hpp"

#include <algorithm>
#include <cmath>

#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {

constexpr std::string_view kTarget = "mirun_app::compositor";
// A channel must lead by strictly more than this, so a lead of 30 does not count and 31 does.
constexpr int kMargin = 30;
constexpr float kKeyShare = 0.12f;
constexpr uint8_t kOpaqueLimit = 250;
constexpr float kTransparencyShare = 0.02f;

struct Rgb3 {
    int r, g, b;
};
// The index must be below data.size() / 4, as nothing is checked here. Any format other than BGRA
// is read as RGBA.
Rgb3 channels(const base::VideoFrame& f, size_t px) {
    const uint8_t* p = f.data.data() + px * 4;
    if (f.format == base::kFormatBgra) return {p[2], p[1], p[0]};
    return {p[0], p[1], p[2]};
}

uint8_t round_channel(float v) {
    float r = std::round(v * 255.0f);  // half away from zero
    return static_cast<uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

}  // namespace

uint8_t detect_key_color(const base::VideoFrame& frame) {
    size_t n = frame.data.size();
    if (n < 4) return 0;
    size_t pixels = n / 4;
    // Bytes divided by 4096 but applied as a pixel step, which gives about 1024 samples for larger
    // pictures: 1920x1080 has 8294400 bytes, so the step is 2025. Below 8192 bytes every pixel is
    // read.
    size_t step = std::max<size_t>(n / 4096, 1);
    size_t samples = 0, green = 0, blue = 0, magenta = 0;
    for (size_t i = 0; i < pixels; i += step) {
        auto [r, g, b] = channels(frame, i);
        ++samples;
        if (g - r > kMargin && g - b > kMargin) ++green;
        if (b - r > kMargin && b - g > kMargin) ++blue;
        // The blue and magenta tests overlap: (100, 0, 200) is counted in both.
        if (r - g > kMargin && b - g > kMargin) ++magenta;
    }
    if (samples == 0) return 0;
    size_t m = std::max(green, blue);
    uint8_t candidate;
    size_t count;
    // Magenta wins ties, and below it blue wins a tie with green. With no hits at all magenta is
    // the candidate too, but its share of 0 then fails the final test.
    if (magenta >= m) {
        candidate = 3;
        count = magenta;
    } else if (green > blue) {
        candidate = 1;
        count = green;
    } else {
        candidate = 2;
        count = blue;
    }
    return static_cast<float>(count) / static_cast<float>(samples) > kKeyShare ? candidate : 0;
}

bool has_own_transparency(const base::VideoFrame& frame) {
    size_t n = frame.data.size();
    if (n < 4) return false;
    // About 4096 samples for large pictures, four times as many as for the key colour, because the
    // share looked for is much smaller. Alpha is byte 3 in both channel orders.
    size_t step = std::max<size_t>(n / 16384, 1);
    size_t samples = 0, see_through = 0;
    for (size_t i = 0; i < n / 4; i += step) {
        ++samples;
        if (frame.data[i * 4 + 3] < kOpaqueLimit) ++see_through;
    }
    return static_cast<float>(see_through) / static_cast<float>(samples) > kTransparencyShare;
}

void detect_layer_key_colors(SharedState& state, const std::vector<KeySource>& sources, bool due) {
    auto layers = state.layers.lock();
    for (const auto& src : sources) {
        // Leaves key_checked unset, so the decision is made on the first call that brings a frame,
        // whether or not a check is due.
        if (!src.last_frame) continue;
        auto it = std::find_if(layers->begin(), layers->end(), [&](const LayerState& l) { return l.name == src.layer_name; });
        if (it == layers->end()) continue;
        LayerState& l = *it;
        if (l.kind == LayerKind::game_screen) {
            l.chroma = l.alpha = l.chroma_auto = false;
            l.auto_key = 0;
            l.key_checked = true;
            continue;
        }
        if (!due && l.key_checked) continue;
        // Once decided, the periodic check leaves the user's explicit choices alone: a chosen key
        // colour, and keying switched off (detection never leaves both chroma and alpha off).
        if (l.key_checked && (l.ck_explicit || (!l.chroma && !l.alpha))) continue;
        // The alpha channel is sampled only for spout sources; other captures count as transparent
        // only through cutout_active.
        if (src.cutout_active || (src.spout && has_own_transparency(*src.last_frame))) {
            l.alpha = true;
            l.chroma = l.chroma_auto = false;
        } else {
            l.chroma = true;
            l.alpha = false;
            l.chroma_auto = true;
            // The result may be 0; keying then stays on in automatic mode and a later due check
            // can still find a colour.
            l.auto_key = detect_key_color(*src.last_frame);
        }
        l.key_checked = true;
    }
}

void key_color_readback(SharedState& state, const TextureReadback& readback) {
    auto layers = state.layers.lock();
    for (LayerState& l : *layers) {
        if (!l.chroma || l.kind != LayerKind::peer || l.alpha_pack || l.ck_explicit) continue;
        // Empty means there was no CPU frame, so the texture is tried; 0 means a frame was
        // examined and showed no backdrop.
        std::optional<uint8_t> code;
        {
            // This lock ends with the block, but the layer lock stays held during the readback
            // below, so the callback must not take it.
            auto frames = state.compose.layer_frames.lock();
            if (auto f = frames->find(l.name); f != frames->end()) {
                if (f->second.own_alpha) continue;  // transparent by its own alpha: no key to find
                code = detect_key_color(f->second);
            }
        }
        if (!code) {
            bool has_texture = state.compose.decoded_textures.lock()->contains(l.name);
            if (!has_texture || !readback) continue;
            auto frame = readback(l.name);
            if (!frame) {
                base::log::warn(kTarget, "キー色検出用 readback 失敗 ({}): {}", l.name, frame.error());
                continue;
            }
            code = detect_key_color(*frame);
        }
        if (*code != 0) {
            l.chroma_auto = true;
            l.auto_key = *code;
        }
    }
}

uint32_t hsl_to_rgb(float h, float s, float l) {
    if (s <= 0) {
        uint8_t v = round_channel(l);
        return v | (uint32_t{v} << 8) | (uint32_t{v} << 16);
    }
    float c = (1.0f - std::fabs(2.0f * l - 1.0f)) * s;
    float a = h * 6.0f;
    float e = std::fmod(a, 2.0f);
    // fmod keeps the sign of its argument, so a negative hue is brought back into 0 to 2.
    if (e < 0) e += 2.0f;
    float x = (1.0f - std::fabs(e - 1.0f)) * c;
    float m = l - c / 2.0f;
    // Converting NaN or a value too large for the integer type is undefined, so both are settled
    // before the cast. A hue of 1 gives sector 6, which falls to the default case and yields red,
    // like hue 0.
    int64_t sector = std::isnan(a) ? 0 : (a >= 4294967295.0f ? 4294967295ll : static_cast<int64_t>(a));
    float r, g, b;
    switch (sector) {
        case 0: r = c, g = x, b = 0; break;
        case 1: r = x, g = c, b = 0; break;
        case 2: r = 0, g = c, b = x; break;
        case 3: r = 0, g = x, b = c; break;
        case 4: r = x, g = 0, b = c; break;
        default: r = c, g = 0, b = x; break;
    }
    return round_channel(r + m) | (uint32_t{round_channel(g + m)} << 8) | (uint32_t{round_channel(b + m)} << 16);
}

uint32_t speak_color(uint32_t color, float x) {
    if (x <= 0) return color;
    float r = (color & 0xff) / 255.0f, g = ((color >> 8) & 0xff) / 255.0f, b = ((color >> 16) & 0xff) / 255.0f;
    float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    float L = (mx + mn) * 0.5f, d = mx - mn;
    float H = 0, S = 0;
    if (d > 0) {
        // Cannot divide by zero: d > 0 keeps L strictly between 0 and 1.
        S = d / (1.0f - std::fabs(2.0f * L - 1.0f));
        if (mx == r) {
            H = std::fmod((g - b) / d, 6.0f);
            if (H < 0) H += 6.0f;
        } else if (mx == g) {
            H = (b - r) / d + 2.0f;
        } else {
            H = (r - g) / d + 4.0f;
        }
        H /= 6.0f;
    }
    float target_s = std::min(S + 0.3f, 1.0f);
    // Light colours get darker and dark ones lighter, so the change shows on both.
    float target_l = L > 0.5f ? std::max(L - 0.2f, 0.3f) : std::min(L + 0.2f, 0.7f);
    return hsl_to_rgb(H, S + (target_s - S) * x, L + (target_l - L) * x);
}

}  // namespace mirun::app
