#pragma once
// Sorting the machine's graphics set-up into the four classes that explain a fall-back to the
// software encoder. The classifier is pure; classify_gpu() gathers its inputs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirun::app::net {

// One adapter as the graphics layer describes it.
struct AdapterDesc {
    std::string description;
    uint32_t vendor_id = 0, device_id = 0, subsys_id = 0;
    uint64_t dedicated_bytes = 0;
    bool software = false;
};

struct GpuAdapterEntry {
    std::string description;
    uint64_t dedicated_mib = 0;
    uint32_t vendor_id = 0;
    bool basic_display = false;
};

// Keeps real adapters (and the basic display adapter), each vendor/device/subsystem once; nothing
// for an adapter whose description could not be read. At most 16 are looked at.
std::vector<GpuAdapterEntry> gpu_adapter_entries(const std::vector<std::optional<AdapterDesc>>& adapters);
// True when the per-user GPU preference of the executable says power saving (GpuPreference=1).
bool power_saving_preference(std::optional<std::string_view> exe_name,
                             const std::vector<std::pair<std::string, std::string>>& preferences);
// 0 power saving despite a discrete GPU, 1 basic display adapter, 2 discrete GPU, 3 integrated only.
uint8_t classify_gpu_entries(const std::vector<GpuAdapterEntry>& entries, bool power_saving);
uint8_t classify_gpu();

// The report line and the toast (none for class 3) of a class.
std::string gpu_class_text(uint8_t cls);
std::optional<std::string> gpu_class_toast(uint8_t cls);

}  // namespace mirun::app::net
