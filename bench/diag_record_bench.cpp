// The recorders under contention: thread 0 is the compositor recording ticks, the others are
// decoders recording frame arrivals, all on the one statistics lock.
#include <benchmark/benchmark.h>

#include <string>

#include "app/diag/stats.hpp"

namespace {

void BM_DiagRecordContended(benchmark::State& state) {
    using namespace mirun::app;
    if (state.thread_index() == 0) diag_reset();
    const std::string key = "peer:" + std::to_string(10000000 + state.thread_index());
    for (auto _ : state) {
        if (state.thread_index() == 0) diag_record_tick(3.2f, 16.6f, 16.6f);
        else diag_record_frame_arrival(key, 1280, 720);
    }
}
BENCHMARK(BM_DiagRecordContended)->Threads(1)->Threads(9)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
