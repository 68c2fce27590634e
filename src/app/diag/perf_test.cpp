#include "app/diag/perf.hpp"

#include <gtest/gtest.h>

namespace mirun::app {
namespace {

using platform::system::FixtureSystem;

TEST(PerfCounters, GpuEngineInstanceNames) {
    auto a = parse_gpu_engine_instance("pid_1234_luid_0x00000000_0x0000c2f4_phys_0_eng_3_engtype_VideoDecode", 12.5);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->luid, "0x00000000_0x0000C2F4");
    EXPECT_EQ(a->engine_type, "VideoDecode");
    EXPECT_EQ(a->pid, 1234u);
    EXPECT_EQ(a->utilization, 12.5);
    auto b = parse_gpu_engine_instance("pid_+7_luid_0x0_0x1a_phys_0_eng_0_engtype_3D", 1);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pid, 7u);
    EXPECT_EQ(b->luid, "0x00000000_0x0000001A");
    for (const char* bad : {"xid_1_luid_0x0_0x1_phys_0_eng_0_engtype_3D", "PID_1_luid_0x0_0x1_phys_0_eng_0_engtype_3D",
                            "pid__luid_0x0_0x1_phys_0_eng_0_engtype_3D", "pid_4294967296_luid_0x0_0x1_phys_0_eng_0_engtype_3D",
                            "pid_1_luid_0x0_0x1_0x2_phys_0_eng_0_engtype_3D", "pid_1_luid_0x0_phys_0_eng_0_engtype_3D",
                            "pid_1_luid_0x_0x1_phys_0_eng_0_engtype_3D", "pid_1_luid_0X0_0x1_phys_0_eng_0_engtype_3D",
                            "pid_1_luid_0x0_0x1_phys_0_eng_0", "pid_1_luid_0x0_0x1_phys_0_eng_0_engtype_"})
        EXPECT_FALSE(parse_gpu_engine_instance(bad, 1)) << bad;
}

TEST(PerfCounters, GpuAggregationPerAdapterAndProcess) {
    const std::string A = "0x00000000_0x0000A000", B = "0x00000000_0x0000B000";
    ProcessTable t{{1, {"a.exe", 0}}, {2, {"b.exe", 0}}, {3, {"c.exe", 0}}, {4, {"same", 0}}, {5, {"same", 0}},
                   {6, {"d", 0}}};
    std::vector<GpuEngineSample> e{{A, "3D", 1, 30},          {A, "3D", 2, 25},   {A, "VideoEncode", 3, 40},
                                   {A, "Copy", 6, 10},        {A, "Copy", 6, 15},  // engine indexes add up
                                   {B, "3D", 4, 70},          {B, "3D", 5, 50},    {A, "3D", 0, 5}};
    auto g = gpu_usage(e, t, 99);
    EXPECT_EQ(g.adapters, (std::vector<std::pair<std::string, double>>{{A, 60}, {B, 100}}));
    EXPECT_EQ(g.by_process, (std::vector<GpuProcessEntry>{{"same", 100, B}, {"c", 40, A}, {"a", 30, A}, {"b", 25, A},
                                                           {"d", 25, A}}));
    // Equal busiest engines on two adapters: the smaller LUID text.
    auto tie = gpu_usage({{B, "3D", 1, 20}, {A, "3D", 1, 20}}, t, 99);
    EXPECT_EQ(tie.by_process[0].luid, A);
    // Equal processes under one label: the lower pid's adapter.
    auto low = gpu_usage({{B, "3D", 5, 60}, {A, "3D", 4, 60}}, t, 99);
    EXPECT_EQ(low.by_process[0].luid, A);
}

TEST(PerfCounters, ProcessLabels) {
    ProcessTable t{{10, {"WebKitWebProcess", 11}}, {11, {"helper", 100}}, {12, {"MSEdgeWebView2.EXE", 50}},
                   {13, {"notepad.EXE", 1}},     {14, {"System", 0}},    {20, {"msedgewebview2.exe", 21}},
                   {21, {"x", 20}},              {22, {"msedgewebview2.exe", 22}}};
    struct Case {
        uint32_t pid;
        const char* label;
    } cases[] = {{100, "mirun-app"}, {10, "MirunのWebView2"}, {12, "MSEdgeWebView2"}, {13, "notepad"},
                 {14, "System"},     {4312, "pid4312"},       {20, "msedgewebview2"},  {22, "msedgewebview2"}};
    for (const auto& c : cases) EXPECT_EQ(process_label(t, c.pid, 100), c.label) << c.pid;
}

TEST(PerfCounters, CpuPerProcess) {
    ProcessTable t{{5, {"svchost.exe", 0}}, {6, {"b", 0}}, {7, {"a", 0}}, {8, {"ab", 0}}};
    std::vector<std::pair<std::string, double>> time{{"Idle", 800}, {"_Total", 800}, {"IDLE", 1}, {"idle#1", 1},
                                                     {"svchost#3", 200}, {"b", 80}, {"a", 80}, {"ab", 80},
                                                     {"nopid", 50},     {"zero", 50}, {"neg", -5}};
    std::vector<std::pair<std::string, double>> ids{{"svchost#3", 5}, {"b", 6}, {"a", 7}, {"ab", 8}, {"zero", 0},
                                                    {"neg", 9}, {"a", 7}};
    auto out = cpu_by_process(time, ids, t, 100, 8);
    EXPECT_EQ(out, (std::vector<LabelPercent>{{"svchost", 25}, {"a", 10}, {"ab", 10}, {"b", 10}, {"pid9", 0}}));
    EXPECT_EQ(cpu_by_process({{"a", 30}}, {{"a", 7}}, t, 100, 0)[0].percent, 30);
    RawPerfSample raw;
    raw.cpu_total = 100.4;
    EXPECT_EQ(build_perf_sample(raw, t, 1, 1).cpu_total, 100.0);
    raw.cpu_total = -0.1;
    EXPECT_EQ(build_perf_sample(raw, t, 1, 1).cpu_total, 0.0);
    EXPECT_FALSE(build_perf_sample(raw, t, 1, 1).gpu);
}

// Two collections over kernel files: rates come from the differences.
TEST(PerfCounters, ProcFilesGiveRatesBetweenCollections) {
    auto sys = std::make_shared<FixtureSystem>();
    sys->cpus = 4;
    sys->pid = 100;
    sys->files["/proc/stat"] = "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3\n";
    sys->files["/proc/100/stat"] = "100 (mirun) S 1 100 100 0 -1 0 0 0 0 0 50 10 0 0";
    sys->files["/proc/100/cmdline"] = std::string("/usr/bin/mirun\0--x\0", 19);
    sys->files["/proc/200/stat"] = "200 (WebKitWebProces) S 100 1 1 0 -1 0 0 0 0 0 5 5 0 0";
    sys->files["/proc/200/cmdline"] = std::string("/usr/lib/WebKitWebProcess\0", 26);
    sys->files["/proc/300/stat"] = "300 (a) b) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0";
    sys->files["/proc/self/stat"] = "junk";
    auto q = open_perf_query(sys);
    ASSERT_TRUE(q);
    auto first = collect_perf_sample(*q);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->cpu_total);
    EXPECT_TRUE(first->process_time.empty());
    EXPECT_FALSE(first->gpu_engines);

    // 400 jiffies over 4 processors = 100 ticks of one processor; 300 of them busy.
    sys->files["/proc/stat"] = "cpu  250 0 250 800 100 0 0 0 0 0\n";
    sys->files["/proc/100/stat"] = "100 (mirun) S 1 100 100 0 -1 0 0 0 0 0 100 20 0 0";
    sys->files["/proc/200/stat"] = "200 (WebKitWebProces) S 100 1 1 0 -1 0 0 0 0 0 25 5 0 0";
    sys->files["/sys/class/drm/card0/device/gpu_busy_percent"] = "37\n";
    sys->files["/sys/class/drm/card0-HDMI-A-1/status"] = "connected";
    auto second = collect_perf_sample(*q);
    ASSERT_TRUE(second);
    EXPECT_DOUBLE_EQ(*second->cpu_total, 75.0);
    auto table = snapshot_processes(*sys);
    EXPECT_EQ(table.at(200).exe_name, "WebKitWebProcess");
    EXPECT_EQ(table.at(100).exe_name, "mirun");
    EXPECT_EQ(table.at(300).exe_name, "a) b");
    auto s = build_perf_sample(*second, table, sys->own_pid(), sys->cpus);
    EXPECT_EQ(s.cpu_by_process, (std::vector<LabelPercent>{{"mirun-app", 15}, {"MirunのWebView2", 5}, {"a) b", 0}}));
    ASSERT_TRUE(s.gpu);
    EXPECT_EQ(s.gpu->adapters, (std::vector<std::pair<std::string, double>>{{"0x00000000_0x00000000", 37}}));
    EXPECT_TRUE(s.gpu->by_process.empty());

    sys->files.erase("/proc/stat");
    EXPECT_FALSE(collect_perf_sample(*q));
    EXPECT_FALSE(open_perf_query(sys));
}

TEST(PerfCounters, ThisMachineOpensAndSamples) {
    auto q = open_perf_query(platform::system::linux_system());
    ASSERT_TRUE(q);
    ASSERT_TRUE(collect_perf_sample(*q));
    auto raw = collect_perf_sample(*q);
    ASSERT_TRUE(raw);
    auto table = snapshot_processes(q->system());
    EXPECT_TRUE(table.contains(q->system().own_pid()));
    EXPECT_GE(q->system().logical_cpu_count(), 1u);
}

}  // namespace
}  // namespace mirun::app
