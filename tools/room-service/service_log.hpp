#pragma once
// The service's log lines. Room codes are checked, but message fields, query values and error
// texts come from outside: every text argument is written with its control characters escaped, so
// no field can start a line of its own.
#include <string>
#include <string_view>
#include <type_traits>

#include "base/log.hpp"

namespace mirun::room_service {

inline constexpr const char* kLogTarget = "mirun_room_service";

// `text` with bytes below 0x20 and 0x7f written as \n, \r, \t or \xNN, and the backslash doubled.
std::string printable(std::string_view text);
// A request target with the value of its "vid" parameters left out: the vid is what keeps a user
// id its install's, and a log is read by more than the service.
std::string without_vid(std::string_view target);

namespace log {

template <class T>
using Logged = std::conditional_t<std::is_convertible_v<const std::remove_cvref_t<T>&, std::string_view>, std::string,
                                  std::remove_cvref_t<T>>;

template <class T>
Logged<T> logged(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) return printable(std::string_view(value));
    else return value;
}

template <class... A>
void at(base::log::Level level, fmt::format_string<Logged<A>...> f, A&&... args) {
    if (base::log::enabled(level, kLogTarget)) base::log::write(level, kLogTarget, fmt::format(f, logged(args)...));
}
template <class... A>
void error(fmt::format_string<Logged<A>...> f, A&&... args) { at(base::log::Level::error, f, std::forward<A>(args)...); }
template <class... A>
void warn(fmt::format_string<Logged<A>...> f, A&&... args) { at(base::log::Level::warn, f, std::forward<A>(args)...); }
template <class... A>
void info(fmt::format_string<Logged<A>...> f, A&&... args) { at(base::log::Level::info, f, std::forward<A>(args)...); }
template <class... A>
void debug(fmt::format_string<Logged<A>...> f, A&&... args) { at(base::log::Level::debug, f, std::forward<A>(args)...); }

}  // namespace log
}  // namespace mirun::room_service
