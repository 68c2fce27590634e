#pragma once
// The command bridge's table: each command's name, its arguments (camelCase keys read in order
// with strict typed readers), and its body. A call whose argument cannot be read is refused with a
// text naming the command and the key, before the body runs; results leave as JSON.
//
// Each command file registers its own commands:
//     table.add("set_layer_rect", {"idx", "x", "y", "w", "h"},
//               [](AppState& app, std::uint64_t idx, float x, float y, float w, float h) { ... });
// A body that takes the state names it as its first parameter; others leave it out.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirun::app::commands {

using Json = nlohmann::ordered_json;
// A result a body has already serialised (the state query writes its layers itself).
struct JsonText {
    std::string text;
};
// What a command answers: its result as JSON text, or the error text the page sees.
using Outcome = std::expected<std::string, std::string>;
using Reply = std::function<void(Outcome)>;

// The readers of each argument type. Each returns the value or the reason it was refused.
std::expected<std::string, std::string> read_string(const Json& v);
std::expected<bool, std::string> read_bool(const Json& v);
std::expected<std::uint8_t, std::string> read_u8(const Json& v);
std::expected<std::uint32_t, std::string> read_u32(const Json& v);
std::expected<std::uint64_t, std::string> read_u64(const Json& v);  // layer indices
std::expected<std::int32_t, std::string> read_i32(const Json& v);
std::expected<std::int64_t, std::string> read_i64(const Json& v);
std::expected<float, std::string> read_f32(const Json& v);
std::expected<double, std::string> read_f64(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);

std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// A key repeated in a call's arguments: the JSON pointer of the object it was repeated in, and the key.
struct RepeatedArgKey {
    std::string object;
    std::string key;
};
// Names the repeated keys of the call being read on this thread while it lives. A record whose
// reader declares `static constexpr bool kRefusesRepeatedKeys = true` is refused, with "duplicate
// field", when a key was repeated directly inside it; every other argument takes the later value.
class RepeatedArgKeys {
public:
    explicit RepeatedArgKeys(const std::vector<RepeatedArgKey>& keys);
    ~RepeatedArgKeys();
    RepeatedArgKeys(const RepeatedArgKeys&) = delete;
    RepeatedArgKeys& operator=(const RepeatedArgKeys&) = delete;
    // The first key repeated directly inside the top-level argument `key`.
    static std::optional<std::string> inside(std::string_view key);

private:
    const std::vector<RepeatedArgKey>* previous_;
};

template <class T>
struct ArgReader;

#define MIRUN_ARG_READER(T, fn) \
    template <>                 \
    struct ArgReader<T> {       \
        static std::expected<T, std::string> read(const Json& v) { return fn(v); } \
    }
MIRUN_ARG_READER(std::string, read_string);
MIRUN_ARG_READER(bool, read_bool);
MIRUN_ARG_READER(std::uint8_t, read_u8);
MIRUN_ARG_READER(std::uint32_t, read_u32);
MIRUN_ARG_READER(std::uint64_t, read_u64);
MIRUN_ARG_READER(std::int32_t, read_i32);
MIRUN_ARG_READER(std::int64_t, read_i64);
MIRUN_ARG_READER(float, read_f32);
MIRUN_ARG_READER(double, read_f64);
#undef MIRUN_ARG_READER

template <class T>
struct ArgReader<std::optional<T>> {
    static std::expected<std::optional<T>, std::string> read(const Json& v) {
        if (v.is_null()) return std::optional<T>{};
        auto inner = ArgReader<T>::read(v);
        if (!inner) return std::unexpected(inner.error());
        return std::optional<T>(std::move(*inner));
    }
};

template <class T>
struct ArgReader<std::vector<T>> {
    static std::expected<std::vector<T>, std::string> read(const Json& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& element : v) {
            auto item = ArgReader<T>::read(element);
            if (!item) return std::unexpected(item.error());
            out.push_back(std::move(*item));
        }
        return out;
    }
};

// Records read themselves: `static std::expected<T, std::string> read_arg(const Json&)`.
template <class T>
    requires requires(const Json& j) { { T::read_arg(j) } -> std::same_as<std::expected<T, std::string>>; }
struct ArgReader<T> {
    static std::expected<T, std::string> read(const Json& v) { return T::read_arg(v); }
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool refuses_repeated_keys_v = requires { requires T::kRefusesRepeatedKeys; };
template <class T>
inline constexpr bool refuses_repeated_keys_v<std::optional<T>> = refuses_repeated_keys_v<T>;

// Result encoding: nothing is null, an absent optional is null, everything else its JSON form.
template <class T>
std::string encode_result(const T& value) {
    if constexpr (is_optional_v<T>) {
        return value ? encode_result(*value) : std::string("null");
    } else if constexpr (std::is_same_v<T, JsonText>) {
        return value.text;
    } else {
        return Json(value).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

namespace detail {

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
    using result = R;
    using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (C::*)(A...) const> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using result = R;
    using args = std::tuple<A...>;
};

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class R, class Call>
Outcome run_body(Call&& call) {
    if constexpr (std::is_void_v<R>) {
        call();
        return std::string("null");
    } else if constexpr (is_expected<R>::value) {
        auto r = call();
        if (!r) return std::unexpected(std::string(std::move(r.error())));
        if constexpr (std::is_void_v<typename R::value_type>) {
            return std::string("null");
        } else {
            return encode_result(*r);
        }
    } else {
        return encode_result(call());
    }
}

// Reads the arguments in order into `out`; at the first failure records the text and stops.
template <class Tuple, size_t... I>
bool read_all(std::string_view command, const Json& payload, const std::string_view* keys, Tuple& out,
              std::string& error, std::index_sequence<I...>) {
    auto one = [&](auto& slot, std::string_view key) -> bool {
        using T = typename std::remove_reference_t<decltype(slot)>::value_type;
        const Json* member = nullptr;
        if (payload.is_object()) {
            auto it = payload.find(key);
            if (it != payload.end()) member = &*it;
        }
        if (member == nullptr) {
            if constexpr (is_optional_v<T>) {
                slot = T{};
                return true;
            } else {
                error = missing_key_text(command, key);
                return false;
            }
        }
        if constexpr (refuses_repeated_keys_v<T>) {
            if (auto repeated = RepeatedArgKeys::inside(key)) {
                error = invalid_args_text(command, key, "duplicate field `" + *repeated + "`");
                return false;
            }
        }
        auto value = ArgReader<T>::read(*member);
        if (!value) {
            error = invalid_args_text(command, key, value.error());
            return false;
        }
        slot = std::move(*value);
        return true;
    };
    return (one(std::get<I>(out), keys[I]) && ...);
}

}  // namespace detail

template <class Ctx>
class CommandTable {
public:
    // The full form: the handler answers through `reply`, possibly later and from another thread.
    using Handler = std::function<void(Ctx&, const Json& args, Reply reply)>;

    struct Entry {
        std::vector<std::string> keys;
        bool takes_state = false;
        Handler handler;
        // The largest arguments text, for commands that carry more than an ordinary call.
        std::function<std::size_t()> body_limit;
    };

    template <class F>
    void add(std::string name, F body) {
        add_impl<F>(std::move(name), {}, std::move(body));
    }
    template <size_t N, class F>
    void add(std::string name, const char* const (&keys)[N], F body) {
        add_impl<F>(std::move(name), std::vector<std::string_view>(keys, keys + N), std::move(body));
    }
    // A command that answers later (the body gets the reply and returns at once).
    void add_async(std::string name, bool takes_state, Handler handler) {
        insert(std::move(name), Entry{{}, takes_state, std::move(handler)});
    }
    // The same with its arguments read as `add` reads them: the body is
    // `(Ctx&, Reply, A...)`, runs only when every argument was read, and answers through the reply
    // when it is ready.
    template <size_t N, class F>
    void add_deferred(std::string name, const char* const (&keys)[N], F body) {
        std::vector<std::string_view> views(keys, keys + N);
        auto handler = make_deferred_handler(name, views, std::move(body),
                                             std::type_identity<typename detail::Signature<F>::args>{});
        insert(std::move(name), Entry{std::vector<std::string>(keys, keys + N), true, std::move(handler)});
    }

    // A registered command whose arguments may be larger than an ordinary call's.
    void set_body_limit(std::string_view name, std::function<std::size_t()> limit) {
        auto it = entries_.find(name);
        if (it == entries_.end()) throw std::logic_error("body limit for an unknown command: " + std::string(name));
        it->second.body_limit = std::move(limit);
    }
    std::optional<std::size_t> body_limit(std::string_view name) const {
        const Entry* e = find(name);
        if (e == nullptr || !e->body_limit) return std::nullopt;
        return e->body_limit();
    }

    // Exact, case-sensitive lookup; false without answering for an unknown name.
    bool invoke(Ctx& ctx, std::string_view name, const Json& args, Reply reply) const {
        auto it = entries_.find(name);
        if (it == entries_.end()) return false;
        it->second.handler(ctx, args, std::move(reply));
        return true;
    }

    bool contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }
    const Entry* find(std::string_view name) const {
        auto it = entries_.find(name);
        return it == entries_.end() ? nullptr : &it->second;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, entry] : entries_) out.push_back(name);
        return out;
    }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    void insert(std::string name, Entry entry) {
        if (!entries_.emplace(name, std::move(entry)).second)
            throw std::logic_error("command registered twice: " + name);
    }

    template <class F>
    void add_impl(std::string name, std::vector<std::string_view> keys, F body) {
        using Sig = detail::Signature<F>;
        using R = typename Sig::result;
        using All = typename Sig::args;
        constexpr bool takes_state = [] {
            if constexpr (std::tuple_size_v<All> == 0) {
                return false;
            } else {
                return std::is_same_v<std::tuple_element_t<0, All>, Ctx&>;
            }
        }();
        auto handler = make_handler<R, takes_state>(name, keys, std::move(body), std::type_identity<All>{});
        Entry entry{std::vector<std::string>(keys.begin(), keys.end()), takes_state, std::move(handler)};
        insert(std::move(name), std::move(entry));
    }

    template <class R, bool TakesState, class F, class First, class... Rest>
    Handler make_handler(const std::string& name, const std::vector<std::string_view>& keys, F body,
                         std::type_identity<std::tuple<First, Rest...>>) {
        if constexpr (TakesState)
            return make_reading_handler<R, true, F, Rest...>(name, keys, std::move(body));
        else
            return make_reading_handler<R, false, F, First, Rest...>(name, keys, std::move(body));
    }
    template <class R, bool TakesState, class F>
    Handler make_handler(const std::string& name, const std::vector<std::string_view>& keys, F body,
                         std::type_identity<std::tuple<>>) {
        return make_reading_handler<R, false, F>(name, keys, std::move(body));
    }

    // Reads the arguments A... of every call, refuses the call at the first that can't be read,
    // else hands the read values to `then(ctx, reply, values)`.
    template <class... A, class Then>
    static Handler reading_handler(const std::string& name, const std::vector<std::string_view>& keys, Then then) {
        if (keys.size() != sizeof...(A))
            throw std::logic_error("command " + name + ": " + std::to_string(keys.size()) + " keys for " +
                                   std::to_string(sizeof...(A)) + " arguments");
        std::vector<std::string> owned(keys.begin(), keys.end());
        return [name, owned = std::move(owned), then = std::move(then)](Ctx& ctx, const Json& payload, Reply reply) {
            std::tuple<std::optional<std::decay_t<A>>...> values;
            std::vector<std::string_view> views(owned.begin(), owned.end());
            std::string error;
            if (!detail::read_all(name, payload, views.data(), values, error, std::index_sequence_for<A...>{})) {
                reply(std::unexpected(std::move(error)));
                return;
            }
            then(ctx, std::move(reply), values);
        };
    }

    template <class R, bool TakesState, class F, class... A>
    Handler make_reading_handler(const std::string& name, const std::vector<std::string_view>& keys, F body) {
        return reading_handler<A...>(name, keys, [body = std::move(body)](Ctx& ctx, Reply reply, auto& values) {
            reply(detail::run_body<R>([&]() -> R {
                return std::apply(
                    [&](auto&... v) -> R {
                        if constexpr (TakesState)
                            return body(ctx, std::move(*v)...);
                        else
                            return body(std::move(*v)...);
                    },
                    values);
            }));
        });
    }

    template <class F, class... A>
    Handler make_deferred_handler(const std::string& name, const std::vector<std::string_view>& keys, F body,
                                  std::type_identity<std::tuple<Ctx&, Reply, A...>>) {
        return reading_handler<A...>(name, keys, [body = std::move(body)](Ctx& ctx, Reply reply, auto& values) {
            std::apply([&](auto&... v) { body(ctx, std::move(reply), std::move(*v)...); }, values);
        });
    }

    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

// Parses the arguments text the shell delivers: empty means no arguments object at all. A repeated
// key takes the later value; each is also listed in `repeats` when given.
std::expected<Json, std::string> parse_args(std::string_view command, std::string_view args_json,
                                            std::vector<RepeatedArgKey>* repeats = nullptr);

}  // namespace mirun::app::commands
