#pragma once
// Strict JSON reading and exact writing shared by the data files and the state query.
// Reading: duplicate keys, trailing text, a BOM, wrong types, fractional or out-of-range integers
// and wrong array lengths are errors. Writing: f32 values in their shortest form, non-finite as null.
#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirun::app {

using Json = nlohmann::ordered_json;
using JsonError = std::string;

// Any JSON text (trailing text refused) into an ordered value, in time linear in its size: the
// library's own ordered parse searches every object for each key it adds, so one object of a
// million keys would take hours. Text nested deeper than the project-wide limit is refused
// unparsed. A repeated key keeps its first place and takes the later value, and is reported.
struct OrderedJson {
    Json value;
    std::optional<std::string> repeated_key;
    // Every repeated key, with the JSON pointer (RFC 6901) of the object it was repeated in.
    struct Repeat {
        std::string object;
        std::string key;
    };
    std::vector<Repeat> repeats;
};
std::expected<OrderedJson, JsonError> parse_json_ordered(std::string_view text);
// One key as a JSON pointer token: "~" becomes "~0", "/" becomes "~1".
std::string json_pointer_token(std::string_view key);

std::expected<Json, JsonError> parse_json_strict(std::string_view text);

// An f32 as a JSON number that prints as the shortest text reading back to the same float
// (0.15, 3.0), or null when it is not finite.
Json f32_json(float v);
template <size_t N>
Json f32s_json(const std::array<float, N>& a) {
    Json j = Json::array();
    for (float v : a) j.push_back(f32_json(v));
    return j;
}
template <size_t N>
Json bytes_json(const std::array<uint8_t, N>& a) {
    Json j = Json::array();
    for (uint8_t v : a) j.push_back(v);
    return j;
}

std::string json_type_name(const Json& j);

// Values of a record given as an object (by key; unknown keys skipped) or as an array (by position;
// more elements than keys is an error). A missing value is nullptr.
std::expected<std::vector<const Json*>, JsonError> record_fields(const Json& j, std::span<const std::string_view> keys,
                                                                 std::string_view expecting);

// Readers of one value; nothing on success, else the error text.
std::optional<JsonError> read_json_value(const Json& j, bool& out);
std::optional<JsonError> read_json_value(const Json& j, float& out);
std::optional<JsonError> read_json_value(const Json& j, uint8_t& out);
std::optional<JsonError> read_json_value(const Json& j, uint32_t& out);
std::optional<JsonError> read_json_value(const Json& j, uint64_t& out);
std::optional<JsonError> read_json_value(const Json& j, int32_t& out);
std::optional<JsonError> read_json_value(const Json& j, std::string& out);

template <class T, size_t N>
std::optional<JsonError> read_json_value(const Json& j, std::array<T, N>& out) {
    if (!j.is_array()) return "invalid type: " + json_type_name(j) + ", expected an array of length " + std::to_string(N);
    if (j.size() != N) return "invalid length " + std::to_string(j.size()) + ", expected an array of length " + std::to_string(N);
    for (size_t i = 0; i < N; ++i)
        if (auto e = read_json_value(j[i], out[i])) return e;
    return std::nullopt;
}
template <class T>
std::optional<JsonError> read_json_value(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
        out.reset();
        return std::nullopt;
    }
    T v{};
    if (auto e = read_json_value(j, v)) return e;
    out = std::move(v);
    return std::nullopt;
}

// Reads field i of a record into out when present; keeps the first error.
class FieldReader {
public:
    explicit FieldReader(std::vector<const Json*> fields, std::span<const std::string_view> keys)
        : fields_(std::move(fields)), keys_(keys) {}
    template <class T>
    void optional(size_t i, T& out) {
        if (error_ || !fields_[i]) return;
        if (auto e = read_json_value(*fields_[i], out)) error_ = with_key(i, *e);
    }
    template <class T>
    void required(size_t i, T& out) {
        if (error_) return;
        if (!fields_[i]) {
            error_ = "missing field `" + std::string(keys_[i]) + "`";
            return;
        }
        optional(i, out);
    }
    const Json* raw(size_t i) const { return fields_[i]; }
    void fail(JsonError e) {
        if (!error_) error_ = std::move(e);
    }
    const std::optional<JsonError>& error() const { return error_; }

private:
    JsonError with_key(size_t i, const JsonError& e) const { return e + " (field `" + std::string(keys_[i]) + "`)"; }
    std::vector<const Json*> fields_;
    std::span<const std::string_view> keys_;
    std::optional<JsonError> error_;
};

// Two-space pretty JSON with no final newline, as the data files are written.
std::string dump_pretty(const Json& j);

}  // namespace mirun::app
