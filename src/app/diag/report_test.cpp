#include "app/diag/report.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/diag/pc_summary.hpp"
#include "base/env_test_support.hpp"

namespace mirun::app {
namespace {

using namespace std::chrono_literals;

struct ReportTest : ::testing::Test {
    platform::system::FixtureSystem sys;
    AdapterNames names{{"0x00000000_0x0000C2F4", "RTX 4070"}};
    std::vector<std::pair<std::string, RecvCounters>> counters{{"abcdef12", RecvCounters{3, 1, 9, 2, 9}}};
    std::vector<std::string> extra_obs;

    void SetUp() override {
        // An empty registry: the virtual camera is registered by nobody.
        base::env::set_value("XDG_CONFIG_HOME", (std::filesystem::temp_directory_path() / "mirun-report-test-none").string());
        diag_reset();
        vcam_state().store(2);
        sys.cpus = 8;
        sys.files["/proc/cpuinfo"] = "model name\t: Example CPU\ncore id\t: 0\n";
        sys.files["/proc/meminfo"] = "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\n";
        sys.files["/proc/sys/kernel/osrelease"] = "6.1.0\n";
    }
    void TearDown() override {
        diag_reset();
        vcam_state().store(0);
    }
    ReportSources sources() {
        return ReportSources{
            [this] { return pc_summary(sys, {}, {}, {}); }, [this]() -> const AdapterNames& { return names; },
            [this](VcamSetting v) {
                auto l = obs_environment_check(sys, std::nullopt, v, "/nonexistent/dev");
                l.insert(l.end(), extra_obs.begin(), extra_obs.end());
                return l;
            },
            [this] { return counters; }};
    }
};

TEST_F(ReportTest, GoldenReportFromFixtures) {
    const auto t0 = DiagClock::now();
    for (int i = 0; i <= 60; ++i) diag_record_tick_at(t0 + i * 50ms, 3.2f, 16.0f, 16.666f);
    diag_record_frame_arrival_at(t0, "peer:abcdef12", 1280, 720);
    diag_record_frame_arrival_at(t0 + 1200ms, "peer:abcdef12", 1280, 720);
    diag_note_layer("spout:x", "Spout", "送信側がフレーム番号を出していない");
    diag_record_layer_sample("win", "ウィンドウ/画面", 6, std::nullopt);
    diag_count_present();
    {
        auto g = diag_load().lock();
        auto& d = g->emplace();
        d.windows = 4;
        d.cpu_total_windows = 4;
        d.cpu_total_sum = 91;
        d.cpu_total_max = 40;
        d.gpu_windows = 4;
        d.gpu_adapters = {{"0x00000000_0x0000FFFF", 0, 0}, {"0x00000000_0x0000C2F4", 120, 50}};
        d.gpu_peak = {{"a", 9, "0x00000000_0x0000C2F4"}, {"b", 8, "x"}, {"c", 7, "x"}, {"d", 6, "x"},
                      {"e", 5, "x"}, {"f", 4, "x"}, {"obs64", 3, "0x00000000_0x0000C2F4"}};
        d.cpu_by_process = {{"mirun-app", 40}, {"tiny", 1.96}, {"obs64", 40}};
        d.rate_range[kOutRateRow] = {55.5f, 60.0f};
        d.rate_range["win"] = {0.0f, 2.0f};
    }
    EXPECT_EQ(build_diag_report(sources()),
              (std::vector<std::string>{
                  "[診断 v1]",
                  "PC: 不明（SMBIOS 読取失敗） / Linux 6.1.0 / Mirun=一般権限",
                  "CPU: Example CPU / 1コア8スレッド / 使用率 平均23% 最大40%",
                  "メモリ: 16.0GB (退室時の空き 8.0GB) / DIMM 不明（SMBIOS に type17 無し）",
                  "GPU: 不明（DXGI 列挙失敗）",
                  "画面: 不明（EnumDisplayDevices 失敗）",
                  "HAGS: 既定(値なし) / グラフィック設定: mirun-app=未設定 VTubeStudio=未設定 obs64=未設定",
                  "GPU使用率(10秒窓): RTX 4070 平均30% 最大50%",
                  "ピーク時の上位(GPU): a 9%@RTX 4070 / b 8%@x / c 7%@x / d 6%@x / e 5%@x / obs64 3%@RTX 4070",
                  "平均の上位(CPU): mirun-app 10% / obs64 10%",
                  "Mirun合成: 出力設定 60fps / 実測 平均20.3 最低55.5(10秒窓) / 作業時間 p50 3.5ms p95 3.5ms 最大 3.2ms / "
                  "予算超過 0 / 間隔1.5倍超 0 / tick 61 / 配信モード=ON(presents 1)",
                  "プレビュー: 実測 平均0.0fps",
                  "到着: peer:abcd 平均0.7fps 1280x720 停止(0.5秒以上) 1回 最長1.2秒 欠落3 並べ替え1 映像を止めた2回 / "
                  "Spout 不明（送信側がフレーム番号を出していない） / ウィンドウ/画面 平均2.0 最低0.0 最大2.0fps（WGCは画面が変わらないと来ない）",
                  "OBS: 起動していない / 出力 不明（~/.config/obs-studio なし） / Spout2プラグイン 未導入",
                  "OBS取り込み: 不明（OBS 設定フォルダなし（~/.config/obs-studio））",
                  "OBS取り込み(VTS): 不明（OBS 設定フォルダなし（~/.config/obs-studio））",
                  "仮想カメラ: 設定=ON / v4l2loopback=なし",
              }));
}

TEST_F(ReportTest, EmptyStoresAndCuts) {
    extra_obs.assign(30, "x");
    extra_obs[0] = std::string(200, 'a') + std::string(300, 'b');
    auto lines = build_diag_report(sources());
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines[7], "GPU使用率: 不明（入室10秒未満）");
    EXPECT_EQ(lines[2], "CPU: Example CPU / 1コア8スレッド");
    EXPECT_EQ(lines[8], "Mirun合成: 不明（入室中の合成が 1 秒未満）");
    EXPECT_EQ(lines[14], "仮想カメラ: 設定=ON / v4l2loopback=なし");
    EXPECT_EQ(lines[15], std::string(200, 'a') + std::string(100, 'b'));
    std::string wide;
    for (int i = 0; i < 310; ++i) wide += "あ";
    extra_obs = {wide};
    auto cut = build_diag_report(sources());
    EXPECT_EQ(cut.back().size(), 300u * 3);
}

TEST_F(ReportTest, LoadSectionRules) {
    DiagLoad d;
    d.windows = 2;
    d.cpu_by_process = {{"low", 0.98}, {"b", 2}, {"a", 2}};
    auto s = diag_load_section(d, {});
    EXPECT_FALSE(s.cpu_suffix);
    EXPECT_EQ(s.lines, (std::vector<std::string>{"GPU使用率: 不明（PDHのGPUカウンタを取得できない）", "平均の上位(CPU): a 1% / b 1%"}));
    d.cpu_by_process = {{"low", 0.98}};
    d.gpu_windows = 1;
    EXPECT_EQ(diag_load_section(d, {}).lines,
              (std::vector<std::string>{"GPU使用率(10秒窓): アダプタ情報なし", "ピーク時の上位(GPU): なし",
                                        "平均の上位(CPU): なし（すべて0.5%未満）"}));
    d = DiagLoad{};
    d.windows = 1;
    EXPECT_EQ(diag_load_section(d, {}).lines.back(), "平均の上位(CPU): 不明（PDHのCPUカウンタを取得できない）");
}

TEST(DiagBlock, PlacedBeforeTheTimeline) {
    const std::vector<std::string> r{"[診断 v1]", "x"};
    EXPECT_EQ(insert_diag_block("head\n送信: a\n\n[タイムライン]\n+0.0s s", r), "head\n送信: a\n[診断 v1]\nx\n\n[タイムライン]\n+0.0s s");
    EXPECT_EQ(insert_diag_block("head [タイムライン] t", r), "head [診断 v1]\nx\n[タイムライン] t");
    EXPECT_EQ(insert_diag_block("head", r), "head\n[診断 v1]\nx");
    EXPECT_EQ(insert_diag_block("head", {}), "head");
}

}  // namespace
}  // namespace mirun::app
