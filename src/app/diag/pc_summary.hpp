#pragma once
// The PC summary of the diagnostic report: model, system, processor, memory and its modules, GPUs,
// displays and GPU preferences, each line with its fixed text where a fact cannot be read.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system/displays.hpp"
#include "platform/system/system.hpp"

namespace mirun::app {

struct DimmInfo {
    std::string label;
    std::string kind;
    uint64_t size_mb = 0;
    std::optional<uint16_t> speed;
    std::optional<uint16_t> configured_speed;
};

struct SmbiosInfo {
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<uint8_t> chassis;
    std::vector<DimmInfo> dimms;
};

struct GpuAdapterInfo {
    std::string name;
    std::string luid;
    std::optional<std::string> driver_version;
    std::optional<std::string> driver_date;
    uint64_t vram_mb = 0;
    bool software = false;  // a CPU rasteriser: no graphics adapter, named only when nothing else is
};

// A firmware table: the 8-byte header (version bytes, little-endian length), then the structures.
SmbiosInfo parse_smbios(std::span<const uint8_t> table);
std::string format_dimm(const DimmInfo& d);
std::string gpu_short_name(std::string_view name);
// Hardware adapters of the GPU layer; software rasterisers are left out.
std::vector<GpuAdapterInfo> gpu_adapters_summary();
// (LUID text, short name) of every adapter, built once per process.
const std::vector<std::pair<std::string, std::string>>& gpu_adapter_names();
// The text of one per-program GPU preference ("GpuPreference=2;").
std::string gpu_pref_value_text(std::string_view data);
bool exe_name_matches(std::string_view value_name, const std::vector<std::string>& base_names);

std::vector<std::string> pc_summary(const platform::system::SystemInfo& sys, const std::vector<GpuAdapterInfo>& adapters,
                                    const std::vector<std::string>& env_lines,
                                    const std::vector<std::pair<std::string, std::string>>& gpu_prefs,
                                    const std::optional<std::vector<platform::system::DisplayInfo>>& displays = std::nullopt);
// "画面: …" from the desktop's displays; nothing readable gives the Part's unknown form.
std::string display_line(const std::optional<std::vector<platform::system::DisplayInfo>>& displays);
// This machine.
std::vector<std::string> pc_summary();

}  // namespace mirun::app
