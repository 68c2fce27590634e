// A small mutation driver for fuzz targets written against the libFuzzer entry point, so they
// build with g++ and run under AddressSanitizer for a bounded time:
//   fuzz_target [seconds] [seed files or folders...]
// MIRUN_FUZZ_SECONDS, when set, replaces the seconds given.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (const char* s = std::getenv("MIRUN_FUZZ_SECONDS"); s && *s) seconds = std::atof(s);
    std::vector<std::filesystem::path> seeds;
    for (int i = 2; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            for (const auto& e : std::filesystem::directory_iterator(p))
                if (e.is_regular_file()) seeds.push_back(e.path());
        } else {
            seeds.push_back(p);
        }
    }
    // Sorted, so a run is the same whatever order the folder lists its files in.
    std::sort(seeds.begin(), seeds.end());
    std::vector<std::string> corpus;
    for (const auto& p : seeds) {
        std::ifstream in(p, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (corpus.empty()) corpus.emplace_back();
    std::mt19937_64 rng(12345);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    for (auto& c : corpus) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    while (std::chrono::steady_clock::now() < end) {
        std::string input = corpus[rng() % corpus.size()];
        int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 5) {
            case 0: if (!input.empty()) input[rng() % input.size()] = static_cast<char>(rng()); break;
            case 1: input.insert(input.begin() + static_cast<long>(input.empty() ? 0 : rng() % input.size()), static_cast<char>(rng())); break;
            case 2: if (!input.empty()) input.erase(rng() % input.size(), 1 + rng() % 16); break;
            case 3: if (!input.empty()) { auto p = rng() % input.size(); input.insert(p, input.substr(p, rng() % 32)); } break;
            case 4: if (input.size() > 1) input.resize(rng() % input.size()); break;
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        if (runs++ % 64 == 0 && corpus.size() < 256) corpus.push_back(input);
    }
    std::printf("fuzz: %llu runs, no crash\n", static_cast<unsigned long long>(runs));
    return 0;
}
