/*
 * Turns block levels into on and off decisions, and reads the threshold from text. The detector is
 * asymmetric: one loud block switches speaking on, while only an unbroken run of quiet ones
 * switches it off. The parser checks the form itself before strtof_l converts, because that
 * function alone would also take leading blanks, hex numbers and trailing text.
 */
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

#include "app/config/config.hpp"
#include "app/net/media/vad.hpp"

namespace mirun::app::net {

std::optional<bool> VadDetector::on_level(float level) {
    if (level >= threshold) {  // NaN on either side compares as quiet
        quiet_blocks = 0;
        if (speaking) return std::nullopt;
        speaking = true;
        return true;
    }
    if (!speaking) return std::nullopt;
    // Counting before comparing makes the last block of the hold end the speech: with hold 20,
    // quiet blocks 1 to 19 return nothing and the 20th returns false.
    if (++quiet_blocks < hold) return std::nullopt;
    speaking = false;
    quiet_blocks = 0;
    return false;
}

namespace {

// Only a is folded to lower case, so b must already be given in it.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    return true;
}

// Digits before and after the point share one count, so "5." and ".05" pass and "." fails.
bool is_decimal_form(std::string_view s) {
    size_t i = 0, digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp = 0;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
        if (exp == 0) return false;
    }
    return i == s.size();
}

}  // namespace

std::optional<float> parse_vad_threshold(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    float v;
    if (iequals(body, "inf") || iequals(body, "infinity")) {
        v = std::numeric_limits<float>::infinity();
    } else if (iequals(body, "nan")) {
        v = std::numeric_limits<float>::quiet_NaN();
    } else if (is_decimal_form(body)) {
        // Copied because strtof_l needs a terminating null, which a string_view does not promise.
        const std::string s(body);
        // In the C locale whatever the UI toolkit set; overflow gives inf and underflow 0.
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
        v = strtof_l(s.c_str(), nullptr, c_locale);
    } else {
        return std::nullopt;
    }
    return negative ? -v : v;
}

std::optional<float> vad_threshold_from_env() {
    auto v = config::vad_threshold();
    if (!v) return std::nullopt;
    return parse_vad_threshold(*v);
}

}  // namespace mirun::app::net
