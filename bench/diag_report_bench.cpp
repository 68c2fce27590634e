// Building the whole diagnostic report on this machine, with a scene collection of about 1 MB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/diag/pc_summary.hpp"
#include "app/diag/report.hpp"

namespace {

namespace fs = std::filesystem;

// Writes a throwaway scene collection to the temporary directory, points the report's OBS check at
// it, and times building the report together with inserting it into a short log. The files stay in
// place until the timed loop is over.
void BM_DiagFullReport(benchmark::State& state) {
    using namespace mirun::app;
    // The process id keeps two runs at the same time from sharing or deleting each other's
    // directory.
    const fs::path root = fs::temp_directory_path() / ("mirun-bench-obs-" + std::to_string(::getpid()));
    fs::create_directories(root / "basic" / "scenes");
    std::ofstream(root / "global.ini") << "[Basic]\nProfileDir=Main\nSceneCollectionFile=Big\n";
    nlohmann::json doc = {{"current_program_scene", "S0"}, {"sources", nlohmann::json::array()}};
    // The whole document is serialised again on each pass to measure it, which is slow but happens
    // before timing starts.
    for (int i = 0; doc.dump().size() < 1'000'000; ++i) {
        doc["sources"].push_back({{"id", "scene"}, {"name", "S" + std::to_string(i)},
                                  {"settings", {{"items", {{{"name", "src" + std::to_string(i)}}}}}}});
        doc["sources"].push_back({{"id", "image_source"}, {"name", "src" + std::to_string(i)}, {"uuid", std::to_string(i)},
                                  {"settings", {{"file", "/home/user/pictures/picture-" + std::to_string(i) + ".png"},
                                                {"nested", {{"a", {1, 2, 3}}, {"b", "text"}}}}}});
    }
    std::ofstream(root / "basic" / "scenes" / "Big.json") << doc.dump();
    auto sources = machine_report_sources();
    // The lambda holds root by reference, so root has to outlive every report built from these
    // sources.
    sources.obs_check = [&](VcamSetting v) { return obs_environment_check(*mirun::platform::system::linux_system(), root, v); };
    const std::string log = "=== head ===\n\n[タイムライン]\n+0.0s x";
    for (auto _ : state) benchmark::DoNotOptimize(insert_diag_block(log, build_diag_report(sources)));
    fs::remove_all(root);
}
BENCHMARK(BM_DiagFullReport)->Unit(benchmark::kMillisecond);

}  // namespace
