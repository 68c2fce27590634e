/*
 * Checks the PC summary at three depths: parsing of a firmware table built byte by byte, the exact
 * report lines made from fixture kernel files, and the lines this machine really gives. The table
 * helpers chain: type17 makes one formatted area, add_structure appends it with its strings, and
 * with_header puts the length in front once the body is complete. The display test starts its own
 * X server and changes DISPLAY for the whole process, so it has to put the old value back.
 */
#include "base/env_test_support.hpp"
#include "app/diag/pc_summary.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <filesystem>
#include <thread>
#include <csignal>
#include <sys/wait.h>
#include <spawn.h>

#include <fstream>
#include <regex>
#include <sstream>

// POSIX has the program declare this itself; posix_spawnp below needs it to hand the test's own
// environment to the server.
extern char** environ;

namespace mirun::app {
namespace {

// One structure: formatted area then its strings.
void add_structure(std::vector<uint8_t>& t, std::vector<uint8_t> formatted, std::vector<std::string> strings) {
    // The second byte of a structure is the length of its formatted area, so callers leave it 0
    // but must pass at least two bytes. Strings are not counted in it.
    formatted[1] = static_cast<uint8_t>(formatted.size());
    t.insert(t.end(), formatted.begin(), formatted.end());
    for (const auto& s : strings) {
        t.insert(t.end(), s.begin(), s.end());
        t.push_back(0);
    }
    // The string set ends with an empty string. With no strings at all, two zero bytes are still
    // needed, or a parser would run on into the next structure.
    if (strings.empty()) t.push_back(0);
    t.push_back(0);
}

// Builds a memory module structure cut to `len` bytes, so that older, shorter layouts can be
// tested. The size bytes are written unchecked, so `len` must be at least 14; each later field is
// left out when it would not fit.
std::vector<uint8_t> type17(uint16_t size, uint8_t kind, uint16_t speed, uint16_t conf, uint8_t len) {
    std::vector<uint8_t> f(len, 0);
    f[0] = 17;
    f[12] = size & 0xFF;
    f[13] = size >> 8;
    // Strings are referred to by 1-based number: the first one given to add_structure is the
    // locator, the second the bank.
    if (len > 16) f[16] = 1;
    if (len > 17) f[17] = 2;
    if (len > 18) f[18] = kind;
    if (len > 22) f[21] = speed & 0xFF, f[22] = speed >> 8;
    if (len > 33) f[32] = conf & 0xFF, f[33] = conf >> 8;
    return f;
}

std::vector<uint8_t> with_header(std::vector<uint8_t> body) {
    std::vector<uint8_t> t{0, 3, 4, 0, 0, 0, 0, 0};
    const auto n = static_cast<uint32_t>(body.size());
    // Lowest byte first: a body of 0x0123 bytes gives 23 01 00 00.
    for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(n >> (8 * i));
    t.insert(t.end(), body.begin(), body.end());
    return t;
}

TEST(PcSummary, SmbiosModulesAndModel) {
    std::vector<uint8_t> b;
    // The product string is only blanks, which must count as no product.
    add_structure(b, {1, 0, 0, 0, 1, 2}, {"ACME", "  "});
    // The top bit of the chassis byte is a flag, not part of the type: 0x8A & 0x7F = 10.
    add_structure(b, {3, 0, 0, 0, 0, 0x8A}, {});
    add_structure(b, type17(8192, 26, 3200, 2933, 34), {"DIMM A1", "BANK 0"});
    // Bit 15 switches the size to KB: 0x8400 is 0x400 = 1024 KB, thus 1 MB, which prints as 0.0GB.
    // Its second string number points at nothing, so the label is the locator alone.
    add_structure(b, type17(0x8400, 31, 0, 0, 34), {"X"});
    add_structure(b, type17(0x8200, 26, 0, 0, 34), {"Y", "Z"});      // 512 KB: no module
    // 0x7FFF sends the reader to the 4-byte extended size at offset 28, which a 30-byte structure
    // cuts in half, so no module may come of it.
    add_structure(b, type17(0x7FFF, 26, 0, 0, 30), {"Y", "Z"});      // extended size beyond the structure
    // An 18-byte structure ends before the memory kind, and both its string numbers lead nowhere:
    // hence "?" and an empty kind, with 1536 MB as 1.5GB.
    add_structure(b, type17(1536, 0, 0, 0, 18), {});
    // Type 127 ends the table. If parsing went on, "end" from the structure behind it could turn
    // up as the product.
    add_structure(b, {127, 0, 0, 0}, {});
    add_structure(b, {1, 0, 0, 0, 1, 2}, {"after", "end"});
    auto s = parse_smbios(with_header(b));
    EXPECT_EQ(s.manufacturer, "ACME");
    EXPECT_FALSE(s.product);
    EXPECT_EQ(s.chassis, 10);
    ASSERT_EQ(s.dimms.size(), 3u);
    // The bank goes before the locator and both lose their spaces. The configured speed is shown
    // beside the rated one.
    EXPECT_EQ(format_dimm(s.dimms[0]), "[BANK0-DIMMA1 8GB DDR4 3200MT/s 設定2933]");
    EXPECT_EQ(format_dimm(s.dimms[1]), "[X 0.0GB type0x1f]");
    EXPECT_EQ(s.dimms[1].size_mb, 1u);
    EXPECT_EQ(format_dimm(s.dimms[2]), "[? 1.5GB ]");
}

TEST(PcSummary, NamesAndPreferences) {
    EXPECT_EQ(gpu_short_name("NVIDIA GeForce RTX 4070"), "RTX 4070");
    EXPECT_EQ(gpu_short_name("AMD Radeon(TM) Graphics"), "Radeon");
    EXPECT_EQ(gpu_short_name("Intel(R) UHD Graphics 770"), "UHD Graphics 770");
    EXPECT_EQ(gpu_pref_value_text("X=1;GpuPreference=2;"), "高パフォーマンス(2)");
    // A preference without a number is reported with its raw text, while an unknown number, as
    // below, is shown as that number.
    EXPECT_EQ(gpu_pref_value_text("GpuPreference=;"), "不明(GpuPreference=;)");
    EXPECT_EQ(gpu_pref_value_text("GpuPreference=7;"), "値7");
    EXPECT_TRUE(exe_name_matches("C:\\obs\\OBS64.EXE", {"obs64"}));
    // The path, the letter case and a final .exe are ignored, but ".exe.bak" is not a final .exe.
    EXPECT_FALSE(exe_name_matches("C:\\obs\\obs64.exe.bak", {"obs64"}));
}

TEST(PcSummary, LinesFromKernelFiles) {
    platform::system::FixtureSystem sys;
    // Threads come from this count and cores from the distinct (physical id, core id) pairs in
    // cpuinfo. Processors 0 and 2 share the pair (0, 0), so three entries make two cores.
    sys.cpus = 8;
    sys.files["/sys/class/dmi/id/sys_vendor"] = "LENOVO\n";
    sys.files["/sys/class/dmi/id/product_name"] = "21CB\n";
    sys.files["/sys/class/dmi/id/chassis_type"] = "10\n";
    sys.files["/proc/sys/kernel/osrelease"] = "6.1.0-18-amd64\n";
    sys.files["/proc/cpuinfo"] =
        "processor\t: 0\nmodel name\t: Example CPU 9000  \nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 1\nmodel name\t: Example CPU 9000\nphysical id\t: 0\ncore id\t\t: 1\n\n"
        "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n";
    sys.files["/proc/meminfo"] = "MemTotal:       16777216 kB\nMemFree: 1 kB\nMemAvailable:    8388608 kB\n";
    // 12282 MB is 11.99 GB and prints as 12.0GB, whereas 8192 MB is a whole number and prints as
    // 8GB.
    std::vector<GpuAdapterInfo> gpus{{"NVIDIA GeForce RTX 4070", "0x00000000_0x0000C2F4", "31.0.15.5222", "2024-07-22", 12282},
                                     {"Intel(R) UHD Graphics 770", "0x00000000_0x0000D000", std::nullopt, std::nullopt, 8192}};
    // The "GPU:" line names the adapter that gets the ★ mark. The two VTube Studio spellings fall
    // under one program, so both their values appear, joined by a comma.
    auto lines = pc_summary(sys, gpus, {"GPU: NVIDIA GeForce RTX 4070 (driver 1)"},
                            {{"C:\\x\\obs64.exe", "GpuPreference=2;"}, {"C:\\v\\VTube Studio.exe", "GpuPreference=1;"},
                             {"C:\\v\\vtubestudio.exe", "SwapEffectUpgradeEnable=1;"}});
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "PC: LENOVO 21CB (ノート/chassis=10) / Linux 6.1.0-18-amd64 / Mirun=一般権限",
                         "CPU: Example CPU 9000 / 2コア8スレッド",
                         "メモリ: 16.0GB (退室時の空き 8.0GB) / DIMM 不明（SMBIOS に type17 無し）",
                         "GPU#0: NVIDIA GeForce RTX 4070 12.0GB driver 31.0.15.5222 (2024-07-22) luid=0x00000000_0x0000C2F4 ★Mirun",
                         "GPU#1: Intel(R) UHD Graphics 770 8GB luid=0x00000000_0x0000D000",
                         "画面: 不明（EnumDisplayDevices 失敗）",
                         "HAGS: 既定(値なし) / グラフィック設定: mirun-app=未設定 VTubeStudio=省電力(1),不明(SwapEffectUpgradeEnable=1;) "
                         "obs64=高パフォーマンス(2)",
                     }));
    // With no files each fact falls back to its own fixed text, so the lines keep their places and
    // can be checked by index.
    platform::system::FixtureSystem empty;
    auto none = pc_summary(empty, {}, {}, {});
    EXPECT_EQ(none[0], "PC: 不明（SMBIOS 読取失敗） / Linux 不明 / Mirun=一般権限");
    EXPECT_EQ(none[1], "CPU: 不明（レジストリ読取失敗） / コア数不明8スレッド");
    EXPECT_EQ(none[2], "メモリ: 不明（GlobalMemoryStatusEx 失敗） / DIMM 不明（SMBIOS に type17 無し）");
    EXPECT_EQ(none[3], "GPU: 不明（DXGI 列挙失敗）");
    // A CPU rasteriser is no adapter: named only when it is all there is.
    const GpuAdapterInfo soft{"llvmpipe (LLVM 15.0.6, 256 bits)", "0x00000000_0x00000000", std::nullopt, std::nullopt, 0, true};
    EXPECT_EQ(pc_summary(empty, {soft}, {}, {})[3], "GPU: なし（ソフトウェア描画のみ: llvmpipe (LLVM 15.0.6, 256 bits)）");
    // The skipped rasteriser takes no number: the Intel adapter becomes GPU#0 although it is
    // second in the list, and the display line follows at once.
    auto mixed = pc_summary(empty, {soft, gpus[1]}, {}, {});
    EXPECT_EQ(mixed[3], "GPU#0: Intel(R) UHD Graphics 770 8GB luid=0x00000000_0x0000D000");
    EXPECT_TRUE(mixed[4].starts_with("画面: ")) << mixed[4];
}

TEST(PcSummary, DisplayLine) {
    using platform::system::DisplayInfo;
    EXPECT_EQ(display_line(std::nullopt), "画面: 不明（EnumDisplayDevices 失敗）");
    // A list that was read but is empty gives the same text as one that could not be read.
    EXPECT_EQ(display_line(std::vector<DisplayInfo>{}), "画面: 不明（EnumDisplayDevices 失敗）");
    EXPECT_EQ(display_line(std::vector<DisplayInfo>{{"DP-1", platform::system::DisplayMode{2560, 1440, 144}, true, "amdgpu"},
                                                    {"HDMI-1", std::nullopt, false, "amdgpu"}}),
              "画面: DP-1 2560x1440@144Hz 主 ← amdgpu / HDMI-1 解像度不明 ← amdgpu");
}

// A desktop of our own: the line names its one screen at the size it was started with.
TEST(PcSummary, DisplaysOfARealXServer) {
    // A number from 200 to 699 taken from the process id keeps clear of the usual low displays and
    // makes a clash between parallel runs unlikely.
    const std::string display = fmt::format(":{}", 200 + ::getpid() % 500);
    const std::string sock = "/tmp/.X11-unix/X" + display.substr(1);
    std::string prog = "Xvfb", scr = "0", geom = "1024x768x24", screen = "-screen", nolisten = "-nolisten", tcp = "tcp";
    std::string disp = display;
    // The spawn call wants writable char pointers, so every argument lives in a named string that
    // outlasts the call.
    char* argv[] = {prog.data(), disp.data(), screen.data(), scr.data(), geom.data(), nolisten.data(), tcp.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argv, environ) != 0) GTEST_SKIP() << "no Xvfb";
    // The server makes its socket when it starts to listen; wait for it up to 250 × 20 ms = 5
    // seconds.
    for (int i = 0; i < 250 && !std::filesystem::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto old = base::env::value("DISPLAY");
    base::env::set_value("DISPLAY", display);
    const auto displays = platform::system::list_displays();
    // Restore the variable and stop the server before the first ASSERT, because a failing ASSERT
    // returns at once and would skip any cleanup below it.
    if (old) base::env::set_value("DISPLAY", *old);
    else base::env::unset_value("DISPLAY");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(displays.has_value());
    const auto line = display_line(displays);
    EXPECT_TRUE(line.starts_with("画面: ")) << line;
    // The refresh rate after the "@" is left open, since a virtual screen has no fixed one to
    // expect.
    EXPECT_NE(line.find(" 1024x768@"), std::string::npos) << line;

    base::env::set_value("DISPLAY", display);  // the server is gone now
    EXPECT_EQ(display_line(platform::system::list_displays()), "画面: 不明（EnumDisplayDevices 失敗）");
    if (old) base::env::set_value("DISPLAY", *old);
    else base::env::unset_value("DISPLAY");
}

// No fixtures: what this machine says about itself.
TEST(PcSummary, ThisMachine) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string text((std::istreambuf_iterator<char>(cpuinfo)), {});
    std::smatch m;
    // The capture must end in a non-blank character, which drops trailing blanks from the model
    // name.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("model name\\s*:\\s*([^\\n]*[^\\s])")));
    const std::string model = m[1];
    auto lines = pc_summary();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_TRUE(lines[1].starts_with("CPU: " + model + " / ")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(fmt::format("{}スレッド", platform::system::linux_system()->logical_cpu_count())));
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kb = 0;
    // The first line of meminfo is "MemTotal: <n> kB", so one word and one number are enough.
    meminfo >> key >> kb;
    EXPECT_TRUE(lines[2].starts_with(fmt::format("メモリ: {:.1f}GB", kb / 1048576.0))) << lines[2];
}

}  // namespace
}  // namespace mirun::app
