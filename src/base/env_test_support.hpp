#pragma once
// Writing the environment, for tests and benchmarks only: setenv while another thread may call
// getenv is undefined, so the program itself never writes its environment.
#include <cstdlib>
#include <string>

#include "base/env.hpp"

namespace mirun::base::env {

inline bool set_value(const char* name, const std::string& value) { return ::setenv(name, value.c_str(), 1) == 0; }
inline void unset_value(const char* name) { ::unsetenv(name); }

}  // namespace mirun::base::env
