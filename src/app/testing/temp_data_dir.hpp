#pragma once
// Points the data folder at a fresh temporary folder for one test and removes it afterwards.
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/env_test_support.hpp"

namespace mirun::app::testing {

class TempDataDir {
public:
    TempDataDir() {
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() /
                ("mirun-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        base::env::set_value("LOCALAPPDATA", root_.string());
    }
    ~TempDataDir() {
        base::env::unset_value("LOCALAPPDATA");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path dir() const { return root_ / "Mirun"; }

private:
    std::filesystem::path root_;
};

}  // namespace mirun::app::testing
