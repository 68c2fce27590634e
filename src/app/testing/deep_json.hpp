#pragma once
// JSON texts nested far past any limit, in the three shapes that have crashed readers.
#include <string>
#include <vector>

namespace mirun::app::testing {

inline std::vector<std::string> deep_json_shapes(size_t levels = 150000) {
    const std::string arrays = std::string(levels, '[') + std::string(levels, ']');
    std::string objects;
    for (size_t i = 0; i < levels; ++i) objects += "{\"a\":";
    objects += "1" + std::string(levels, '}');
    return {"{\"a\":" + arrays + ",\"b\":1}", objects, arrays};
}

}  // namespace mirun::app::testing
