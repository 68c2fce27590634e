#include "app/layers/canvas.hpp"

#include <mutex>

#include "base/env.hpp"
#include "base/log.hpp"

namespace mirun::app {

namespace {

std::optional<uint64_t> parse_unsigned(std::string_view part) {
    std::string trimmed = base::env::trim_unicode_space(part);
    std::string_view s = trimmed;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::once_flag g_fixed;
CanvasSize g_size = kDefaultCanvasSize;

}  // namespace

std::optional<CanvasSize> parse_canvas_text(std::string_view text) {
    auto x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto w = parse_unsigned(text.substr(0, x));
    auto h = parse_unsigned(text.substr(x + 1));
    if (!w || !h) return std::nullopt;
    // Anything past u32 is out of range anyway; saturate so the range check refuses it.
    auto clamp32 = [](uint64_t v) { return static_cast<uint32_t>(v > UINT32_MAX ? UINT32_MAX : v); };
    return CanvasSize{clamp32(*w), clamp32(*h)};
}

bool canvas_size_supported(CanvasSize s) {
    return s.width >= kMinCanvasSize.width && s.width <= kMaxCanvasSize.width &&
           s.height >= kMinCanvasSize.height && s.height <= kMaxCanvasSize.height;
}

CanvasSize resolve_canvas_size(std::optional<CanvasSize> saved, std::optional<std::string_view> env_text) {
    std::optional<CanvasSize> chosen = saved;
    const char* from = "saved setting";
    if (!chosen && env_text) {
        chosen = parse_canvas_text(*env_text);
        from = "MIRUN_CANVAS";
    }
    if (!chosen) return kDefaultCanvasSize;
    if (!canvas_size_supported(*chosen)) {
        base::log::warn("mirun_app::compositor",
                        "canvas size {}x{} from {} is outside {}x{}..{}x{}; using {}x{}", chosen->width,
                        chosen->height, from, kMinCanvasSize.width, kMinCanvasSize.height, kMaxCanvasSize.width,
                        kMaxCanvasSize.height, kDefaultCanvasSize.width, kDefaultCanvasSize.height);
        return kDefaultCanvasSize;
    }
    return *chosen;
}

void init_canvas_size(std::optional<CanvasSize> saved, const std::optional<std::string>& env_text) {
    std::call_once(g_fixed, [&] {
        g_size = resolve_canvas_size(saved, env_text ? std::optional<std::string_view>(*env_text) : std::nullopt);
    });
}

CanvasSize canvas_size() {
    std::call_once(g_fixed, [] { g_size = kDefaultCanvasSize; });
    return g_size;
}

}  // namespace mirun::app
