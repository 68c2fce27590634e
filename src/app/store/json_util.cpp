#include "app/store/json_util.hpp"

#include <charconv>
#include <cmath>
#include <set>

namespace mirun::app {

std::expected<Json, JsonError> parse_json_strict(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1");
    std::vector<std::set<std::string>> open;
    std::optional<std::string> duplicate;
    Json::parser_callback_t cb = [&](int, Json::parse_event_t ev, Json& parsed) {
        switch (ev) {
        case Json::parse_event_t::object_start: open.emplace_back(); break;
        case Json::parse_event_t::object_end: if (!open.empty()) open.pop_back(); break;
        case Json::parse_event_t::key:
            if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && !duplicate)
                duplicate = parsed.get<std::string>();
            break;
        default: break;
        }
        return true;
    };
    try {
        Json j = Json::parse(text.begin(), text.end(), cb);
        if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
        return j;
    } catch (const Json::exception& e) {  // syntax errors, and numbers too large for a double
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.N] " prefix.
        if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
        return std::unexpected(what);
    }
}

Json f32_json(float v) {
    if (!std::isfinite(v)) return nullptr;
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

std::string json_type_name(const Json& j) {
    switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::number_integer: return "integer";
    case Json::value_t::number_unsigned: return "integer";
    default: return "value";
    }
}

std::expected<std::vector<const Json*>, JsonError> record_fields(const Json& j, std::span<const std::string_view> keys,
                                                                 std::string_view expecting) {
    std::vector<const Json*> out(keys.size(), nullptr);
    if (j.is_object()) {
        for (size_t i = 0; i < keys.size(); ++i) {
            auto it = j.find(std::string(keys[i]));
            if (it != j.end()) out[i] = &*it;
        }
        return out;
    }
    if (j.is_array()) {
        if (j.size() > keys.size())
            return std::unexpected("invalid length " + std::to_string(j.size()) + ", expected " + std::string(expecting) +
                                   " with " + std::to_string(keys.size()) + " elements");
        for (size_t i = 0; i < j.size(); ++i) out[i] = &j[i];
        return out;
    }
    return std::unexpected("invalid type: " + json_type_name(j) + ", expected " + std::string(expecting));
}

namespace {

std::optional<JsonError> read_unsigned(const Json& j, uint64_t max, uint64_t& out) {
    if (j.is_number_unsigned()) {
        out = j.get<uint64_t>();
    } else if (j.is_number_integer()) {
        return "invalid value: integer `" + std::to_string(j.get<int64_t>()) + "`, expected an unsigned integer";
    } else {
        return "invalid type: " + json_type_name(j) + ", expected an unsigned integer";
    }
    if (out > max) return "invalid value: integer `" + std::to_string(out) + "`, expected at most " + std::to_string(max);
    return std::nullopt;
}

}  // namespace

std::optional<JsonError> read_json_value(const Json& j, bool& out) {
    if (!j.is_boolean()) return "invalid type: " + json_type_name(j) + ", expected a boolean";
    out = j.get<bool>();
    return std::nullopt;
}

std::optional<JsonError> read_json_value(const Json& j, float& out) {
    if (!j.is_number()) return "invalid type: " + json_type_name(j) + ", expected f32";
    out = static_cast<float>(j.get<double>());
    return std::nullopt;
}

std::optional<JsonError> read_json_value(const Json& j, uint8_t& out) {
    uint64_t v = 0;
    if (auto e = read_unsigned(j, 255, v)) return e;
    out = static_cast<uint8_t>(v);
    return std::nullopt;
}

std::optional<JsonError> read_json_value(const Json& j, uint32_t& out) {
    uint64_t v = 0;
    if (auto e = read_unsigned(j, UINT32_MAX, v)) return e;
    out = static_cast<uint32_t>(v);
    return std::nullopt;
}

std::optional<JsonError> read_json_value(const Json& j, uint64_t& out) { return read_unsigned(j, UINT64_MAX, out); }

std::optional<JsonError> read_json_value(const Json& j, int32_t& out) {
    if (!j.is_number_integer()) return "invalid type: " + json_type_name(j) + ", expected i32";
    if (j.is_number_unsigned() && j.get<uint64_t>() > INT32_MAX) return std::string("invalid value, expected i32");
    int64_t v = j.get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return std::string("invalid value, expected i32");
    out = static_cast<int32_t>(v);
    return std::nullopt;
}

std::optional<JsonError> read_json_value(const Json& j, std::string& out) {
    if (!j.is_string()) return "invalid type: " + json_type_name(j) + ", expected a string";
    out = j.get<std::string>();
    return std::nullopt;
}

std::string dump_pretty(const Json& j) { return j.dump(2); }

}  // namespace mirun::app
