/*
 * Moves the settings between their cells and the record kept on disk. Saving first gathers one
 * snapshot with its locks held together and writes only after they are released; loading sets the
 * cells one after another, so it needs no lock order.
 */
#include "app/state/appearance.hpp"

#include <algorithm>
#include <string>

#include "app/layers/color.hpp"
#include "app/state/state.hpp"

namespace mirun::app {

AppearanceValues appearance_values(SharedState& st) {
    auto a = st.layout.app_a.lock();
    auto b = st.layout.app_b.lock();
    auto canvas = st.compose.canvas_selected.lock();
    auto pfps = st.session.publish_fps.lock();
    auto kbps = st.session.publish_bitrate_kbps.lock();
    auto vad = st.session.vad_threshold.lock();
    auto bg = st.compose.canvas_bg.lock();
    bool vcam = st.compose.vcam.load();
    auto ofps = st.compose.output_fps.lock();
    auto mode = st.layout.arrange_mode_pref.lock();
    // The guards live until the result is built, so no locked value can change between the first
    // read and the last.
    return {*a, *b, *canvas, *pfps, *kbps, *vad, *bg, vcam, *ofps, *mode};
}

std::expected<void, std::string> save_appearance(SharedState& st) { return save_appearance(appearance_values(st)); }

void apply_saved_settings(SharedState& st, const PersistedSettings& s) {
    st.layout.app_a.set(s.a);
    st.layout.app_b.set(s.b);
    st.layout.arrange_mode_pref.set(s.arrange_mode);
    // An absent number leaves its cell as constructed, here 30; a saved 75 becomes 60.
    if (s.publish_fps) st.session.publish_fps.set(std::clamp<uint32_t>(*s.publish_fps, 1, 60));
    if (s.output_fps) st.compose.output_fps.set(std::clamp<uint32_t>(*s.output_fps, 15, 60));
    if (s.publish_bitrate_kbps) st.session.publish_bitrate_kbps.set(clamp_publish_bitrate(*s.publish_bitrate_kbps));
    if (s.vad_threshold) st.session.vad_threshold.set(clamp_vad_threshold(*s.vad_threshold));
    // Without the '#' the cell keeps its value, which is empty in a fresh state.
    if (s.canvas_bg && s.canvas_bg->starts_with('#')) st.compose.canvas_bg.set(unpack_rgb(parse_hex_color(*s.canvas_bg)));
    if (s.virtual_camera) st.compose.vcam.store(*s.virtual_camera);
}

}  // namespace mirun::app
