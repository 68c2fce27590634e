/*
 * Parses JSON text into ordered values while keeping track of repeated keys, and offers typed
 * readers that answer an error text instead of throwing on a wrong type. parse_json_ordered checks
 * the text, then lets the library's event parser drive OrderedBuilder; parse_json_strict adds the
 * refusal of a byte order mark and of repeated keys. Record parsers then pick members by name with
 * record_fields and convert them with the read_json_value overloads.
 */
#include "app/store/json_util.hpp"

#include <charconv>
#include <cmath>
#include <unordered_map>

#include "base/json_limits.hpp"

namespace mirun::app {

namespace {

// Builds the value from the parser's events, each object with its own index of keys.
class OrderedBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    OrderedJson result;
    std::string error;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool b) { return put(Json(b)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    // JSON text has no binary values; returning false would stop the parser.
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Files the member before its value arrives and points slot_ at it. For `{"a":1,"b":2,"a":3}`
    // the second `a` finds index 0, so 3 overwrites 1, `a` stays in first place and the repeat is
    // recorded.
    bool key(string_t& k) {
        auto& level = stack_.back();
        // Works on the vector beneath the ordered map: the map's own insertion scans the members
        // for the key, which would make large objects quadratic. The index in `keys` does that
        // lookup instead.
        auto& members = static_cast<Json::object_t::Container&>(level.value->get_ref<Json::object_t&>());
        auto [at, added] = level.keys.try_emplace(k, members.size());
        // Copied before the move below empties `k`; child_path needs the name if the value is a
        // container.
        level.key = k;
        if (added) {
            members.emplace_back(std::move(k), Json());
        } else {
            // Keeps the first repeat in the whole document, whatever its depth, while `repeats`
            // collects them all with the path of their object.
            if (!result.repeated_key) result.repeated_key = k;
            result.repeats.push_back({level.path, k});
        }
        // Taken after emplace_back, which may move the members to new storage.
        slot_ = &members[at->second].second;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = e.what();
        // Drop the library's "[json.exception.parse_error.N] " prefix.
        if (auto p = error.find("] "); p != std::string::npos) error = error.substr(p + 2);
        return false;
    }

private:
    // One open container. `value` points into the parent's storage and stays valid because the
    // parent gains no member or element until this level is closed.
    struct Level {
        Json* value;
        std::unordered_map<std::string, size_t> keys;  // objects only
        std::string path;                              // its JSON pointer
        std::string key;                               // objects: the member being read
    };
    // Path of the value about to be placed. In `{"a":[{},{"b/c":{}}]}` the innermost object gets
    // `/a/1/b~1c`: the array holds one element at the time, so its size is the next index.
    std::string child_path() const {
        if (stack_.empty()) return {};
        const Level& top = stack_.back();
        if (top.value->is_array()) return top.path + "/" + std::to_string(top.value->size());
        return top.path + "/" + json_pointer_token(top.key);
    }
    // Stores a value as the root, as the next array element or in the slot its key prepared, and
    // returns its final address so that a container can be filled in place.
    Json* place(Json v) {
        if (stack_.empty()) {
            result.value = std::move(v);
            return &result.value;
        }
        Json* top = stack_.back().value;
        if (top->is_array()) {
            auto& items = top->get_ref<Json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        *slot_ = std::move(v);
        // A nested object's keys will move slot_, which does no harm: the parent's next value
        // comes after a key event of its own.
        return slot_;
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    bool open(Json container) {
        // Must come before place(), which grows an enclosing array and would make the index one
        // too high.
        std::string path = child_path();
        Json* at = place(std::move(container));
        stack_.push_back(Level{at, {}, std::move(path), {}});
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
    std::vector<Level> stack_;
    Json* slot_ = nullptr;
};

}  // namespace

// Escapes in a single pass, so a `~` produced for one character is not escaped again: `a/b~c`
// becomes `a~1b~0c`.
std::string json_pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

std::expected<OrderedJson, JsonError> parse_json_ordered(std::string_view text) {
    // Checked first: copying, comparing or printing the value recurses once per level.
    if (!base::json_nesting_within(text))
        return std::unexpected("nested deeper than " + std::to_string(base::kMaxJsonDepth) + " levels");
    // The parser would take a NUL for the end of the text and ignore what follows it.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected("a NUL byte at offset " + std::to_string(nul));
    OrderedBuilder b;
    // The last argument makes the parser refuse text after the value. The fallback message serves
    // a parse that stopped without reporting an error.
    if (!Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, true))
        return std::unexpected(b.error.empty() ? std::string("not JSON") : b.error);
    return std::move(b.result);
}

std::expected<Json, JsonError> parse_json_strict(std::string_view text) {
    // The library skips a byte order mark by itself, so such a file would otherwise be accepted.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1");
    auto parsed = parse_json_ordered(text);
    if (!parsed) return std::unexpected(parsed.error());
    if (parsed->repeated_key) return std::unexpected("duplicate field `" + *parsed->repeated_key + "`");
    return std::move(parsed->value);
}

// Goes through the shortest decimal text of the float, so 0.1f is written as 0.1; a direct
// widening to double would give 0.10000000149011612. Infinity and NaN have no JSON form and become
// null.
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

// Lines the members up with `keys`, leaving nullptr for a missing one. An array is matched by
// position and may be shorter than the list but not longer. The pointers lead into `j`, which must
// outlive them.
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
    // Tested first because is_number_integer is true for unsigned values too. What reaches the
    // second branch is negative: -1 is an invalid value, while 1.0 is an invalid type.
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
    // Read into a wider local first, so `out` keeps its old value when the number is refused: 300
    // fails here instead of being cut to 44.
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
    // Has to precede the signed read: 18446744073709551615 would turn into -1 there and pass the
    // range check.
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
