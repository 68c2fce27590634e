/*
 * Feeds made-up adapter lists and preference values to the classifier's pure functions and checks
 * the class, the removal of duplicates and the parsing. No real hardware or registry is read.
 */
#include "app/net/media/classify_gpu.hpp"

#include <gtest/gtest.h>

namespace mirun::app::net {
namespace {

// The shift by 20 is undone in gpu_adapter_entries, so 12288 comes back as 12288 MiB. The
// subsystem id is fixed at 0, so adapters of one vendor need different dev values to count as two.
AdapterDesc adapter(std::string d, uint32_t vendor, uint64_t mib, bool software = false, uint32_t dev = 1) {
    return {std::move(d), vendor, dev, 0, mib << 20, software};
}

TEST(ClassifyGpu, Classes) {
    const auto nvidia = adapter("NVIDIA GeForce RTX 3060", 0x10DE, 12288);
    const auto small_nvidia = adapter("NVIDIA GT 710", 0x10DE, 512);
    const auto intel = adapter("Intel(R) UHD Graphics", 0x8086, 128, false, 2);
    const auto basic = adapter("Microsoft Basic Display Adapter", 0x1414, 0, true, 3);
    const auto render = adapter("Microsoft Basic Render Driver", 0x1414, 0, true, 4);
    // With a basic adapter beside the discrete card, the power flag alone moves the class from 1
    // to 0. The 512 MiB card stays under the 1024 limit, so there the flag changes nothing.
    struct Case {
        std::vector<std::optional<AdapterDesc>> adapters;
        bool power_saving;
        uint8_t cls;
    } cases[] = {
        {{nvidia}, false, 2},
        {{nvidia, basic}, false, 1},
        {{nvidia, basic}, true, 0},
        {{small_nvidia, intel}, true, 3},
        {{intel, render}, false, 3},
        {{basic}, false, 1},
        {{std::nullopt, nvidia}, false, 2},
        {{}, false, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_gpu_entries(gpu_adapter_entries(c.adapters), c.power_saving), c.cls);
    EXPECT_EQ(gpu_adapter_entries({nvidia, nvidia}).size(), 1u) << "same ids count once";
    EXPECT_FALSE(gpu_class_toast(3));
    EXPECT_TRUE(gpu_class_toast(0)->starts_with("[sticky]"));
}

TEST(ClassifyGpu, PowerSavingPreference) {
    using Prefs = std::vector<std::pair<std::string, std::string>>;
    // Letter case, the setting in front, the spaces around the piece and the plus sign must all be
    // tolerated.
    EXPECT_TRUE(power_saving_preference("mirun", Prefs{{"C:\\Apps\\MIRUN", "SwapEffectUpgradeEnable=1; GpuPreference=+1 ;"}}));
    EXPECT_FALSE(power_saving_preference("mirun", Prefs{{"C:\\Apps\\mirun", "GpuPreference=2;"}}));
    EXPECT_FALSE(power_saving_preference("mirun", Prefs{{"C:\\Apps\\other", "GpuPreference=1;"}}));
    EXPECT_FALSE(power_saving_preference(std::nullopt, Prefs{{"mirun", "GpuPreference=1;"}}));
    EXPECT_TRUE(power_saving_preference("mirun", Prefs{{"/opt/mirun", "GpuPreference=1"}, {"mirun", "GpuPreference=2"}}))
        << "the first matching value decides";
}

}  // namespace
}  // namespace mirun::app::net
