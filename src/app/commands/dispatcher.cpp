/*
 * Turns the JSON text of a command call into strictly typed argument values, or into the refusal
 * text the caller sees. parse_args runs first and yields the argument tree plus a list of repeated
 * keys. The table's argument readers then pass each member to one of the typed read functions,
 * which convert nothing across JSON types except whole numbers to floating point. Failures travel
 * back as plain strings, which invalid_args_text wraps with the command and key. The only shared
 * state is a per-thread pointer to the current call's repeated keys, set and restored by
 * RepeatedArgKeys.
 */
#include "app/commands/dispatcher.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "app/store/json_util.hpp"
#include "base/json_limits.hpp"
#include "base/text.hpp"

namespace mirun::app::commands {
namespace {

// Shortest text that reads back as the same double, kept recognisable as a float: 3.0 prints as
// "3" and becomes "3.0", while 0.5 and 1e+30 stay as they are. NaN and infinities return early,
// since "inf" would otherwise gain ".0" too.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, end);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// How the JSON reader names what it found, as in "invalid type: string \"true\", expected a boolean".
std::string found(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
        // Dumping the text as a JSON string quotes and escapes it; the replace handler substitutes
        // invalid UTF-8, where the default one would throw while the error is being built.
        case Json::value_t::string:
            return fmt::format("string {}", Json(base::echo_prefix(v.get_ref<const std::string&>()))
                                                .dump(-1, ' ', false, Json::error_handler_t::replace));
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "bytes";
    }
}

// Reads a whole number that must fit T; nothing is clamped or wrapped. For u8, 255 is read and 300
// gives "invalid value: integer `300`, expected u8".
template <class T>
std::expected<T, std::string> read_integer(const Json& v, std::string_view name) {
    // This test has to come first: is_number_integer is also true for unsigned values, and one
    // above the int64 maximum would change in the signed read below.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, name));
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            // Negatives go before the cast: as a uint64, -1 becomes the largest u64 and would pass
            // the range test when T is u64.
            if (i < 0) return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, name));
            if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, name));
        } else {
            if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", i, name));
        }
        return static_cast<T>(i);
    }
    // Floats land here even when whole, so 3.0 is refused as "floating point `3.0`" rather than
    // read as 3.
    return std::unexpected(invalid_type(v, name));
}

}  // namespace

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found(v), expected);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return invalid_args_text(command, key, fmt::format("command {} missing required key {}", command, key));
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<std::string, std::string> read_string(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}

std::expected<bool, std::string> read_bool(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
}

std::expected<std::uint8_t, std::string> read_u8(const Json& v) { return read_integer<std::uint8_t>(v, "u8"); }
std::expected<std::uint32_t, std::string> read_u32(const Json& v) { return read_integer<std::uint32_t>(v, "u32"); }
std::expected<std::uint64_t, std::string> read_u64(const Json& v) { return read_integer<std::uint64_t>(v, "u64"); }
std::expected<std::int32_t, std::string> read_i32(const Json& v) { return read_integer<std::int32_t>(v, "i32"); }
std::expected<std::int64_t, std::string> read_i64(const Json& v) { return read_integer<std::int64_t>(v, "i64"); }

// Accepts integers as well as floats; whole numbers beyond 2^53 may be rounded.
std::expected<double, std::string> read_f64(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
}

std::expected<float, std::string> read_f32(const Json& v) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
    return static_cast<float>(v.get<double>());
}

namespace {
// Borrowed, not owned; null while no RepeatedArgKeys lives on this thread.
thread_local const std::vector<RepeatedArgKey>* t_repeated_keys = nullptr;
}  // namespace

// Keeps the address of `keys`, so the list must outlive this object. Remembering the previous
// pointer lets scopes nest, provided they end in reverse order on the thread that opened them.
RepeatedArgKeys::RepeatedArgKeys(const std::vector<RepeatedArgKey>& keys) : previous_(t_repeated_keys) {
    t_repeated_keys = &keys;
}
RepeatedArgKeys::~RepeatedArgKeys() { t_repeated_keys = previous_; }

std::optional<std::string> RepeatedArgKeys::inside(std::string_view key) {
    if (t_repeated_keys == nullptr) return std::nullopt;
    // The whole pointer is compared, so for the argument "rect" only repeats recorded at "/rect"
    // count, not those at "/rect/inner" or at the top level.
    const std::string object = "/" + json_pointer_token(key);
    for (const auto& r : *t_repeated_keys)
        if (r.object == object) return r.key;
    return std::nullopt;
}

std::expected<Json, std::string> parse_args(std::string_view command, std::string_view args_json,
                                            std::vector<RepeatedArgKey>* repeats) {
    // Blank text counts as a call without arguments: optional ones are then empty, and a required
    // one is reported as a missing key.
    if (args_json.find_first_not_of(" \t\r\n") == std::string_view::npos) return Json::object();
    // Depth is checked on the raw text, before the parser builds a tree from it.
    if (!base::json_nesting_within(args_json))
        return std::unexpected(fmt::format("invalid args for command `{}`: the arguments nest deeper than {} levels",
                                           command, base::kMaxJsonDepth));
    // A repeated key takes the later value, as the shells' JSON does.
    auto parsed = parse_json_ordered(args_json);
    if (!parsed)
        return std::unexpected(fmt::format("invalid args for command `{}`: the arguments are not JSON", command));
    // Entries are appended, so whatever the caller's list already held stays in it.
    if (repeats)
        for (auto& r : parsed->repeats) repeats->push_back({std::move(r.object), std::move(r.key)});
    // The value need not be an object; for an array or a number, the table's reader finds no keys
    // and treats each argument as absent.
    return std::move(parsed->value);
}

}  // namespace mirun::app::commands
