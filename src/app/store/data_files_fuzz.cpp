// Every data-file reader takes whatever is on disk: none may crash on any input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/store/entry.hpp"
#include "app/store/layer_json.hpp"
#include "app/store/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)mirun::app::parse_persisted_settings(text);
    (void)mirun::app::parse_layer_visual(text);
    (void)mirun::app::parse_entry_config(text);
    (void)mirun::app::parse_namecard_settings(text);
    (void)mirun::app::canvas_size_supported(mirun::app::parse_canvas_text(text).value_or(mirun::app::CanvasSize{}));
    return 0;
}
