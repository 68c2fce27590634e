#pragma once
// For tests: a shm namespace of their own (tests run in parallel) and its removal afterwards.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/env_test_support.hpp"

namespace mirun::platform::shm {

class TestNamespace {
public:
    TestNamespace() {
        prefix_ = "mirun-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
        base::env::set_value("MIRUN_SHM_NAMESPACE", prefix_);
    }
    ~TestNamespace() {
        base::env::unset_value("MIRUN_SHM_NAMESPACE");
        std::error_code ec;
        for (const auto& n : objects()) std::filesystem::remove(std::filesystem::path("/dev/shm") / n, ec);
    }
    const std::string& prefix() const { return prefix_; }
    // The file names under /dev/shm of this namespace's blocks and semaphores, sorted.
    std::vector<std::string> objects() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
            auto n = e.path().filename().string();
            if (n.starts_with(prefix_ + ".") || n.starts_with("sem." + prefix_ + ".")) out.push_back(n);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::string prefix_;
};

}  // namespace mirun::platform::shm
