#pragma once
// For tests: a shm namespace of their own (tests run in parallel) and its removal afterwards.
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/env.hpp"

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
        for (auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
            auto n = e.path().filename().string();
            if (n.starts_with(prefix_ + ".") || n.starts_with("sem." + prefix_ + ".")) std::filesystem::remove(e.path(), ec);
        }
    }
    const std::string& prefix() const { return prefix_; }

private:
    std::string prefix_;
};

}  // namespace mirun::platform::shm
