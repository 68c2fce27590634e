/*
 * Decides whether picture data handed in as text or as a raw pixel buffer has an acceptable form,
 * and converts what passed. A data URL goes through a length bound, an exact prefix match and then
 * check_base64 on its payload, without being decoded. decode_base64 runs that same check before
 * OpenSSL sees the text, then trims the result with base64_decoded_size. The functions share no
 * mutable state, and the checks report failure as text in std::expected.
 */
#include "app/pictures/picture_checks.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace mirun::app::pictures {

namespace {

constexpr std::array<std::string_view, 4> kImagePrefixes{
    "data:image/png;base64,", "data:image/jpeg;base64,", "data:image/gif;base64,", "data:image/webp;base64,"};

// The -1 also covers "=", which is how padding in the middle of a text gets refused.
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Empty text passes. With "gw==" the last data character is w = 48, whose low four bits are zero;
// "gx==" has x = 49 and is refused.
std::expected<void, std::string> check_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::unexpected(fmt::format("length {} is not a multiple of 4", text.size()));
    size_t pad = 0;
    // At most two "=" count as padding, so in "A===" the second character stays in the body and
    // fails the alphabet test.
    if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    const size_t body = text.size() - pad;
    for (size_t i = 0; i < body; ++i) {
        if (b64_value(static_cast<unsigned char>(text[i])) < 0)
            return std::unexpected(fmt::format("invalid byte {:#04x} at offset {}", uint8_t(text[i]), i));
    }
    // The bits of the last character that carry no data must be zero, so each payload has one spelling.
    if (pad > 0 && (b64_value(static_cast<unsigned char>(text[body - 1])) & (pad == 1 ? 0x3 : 0xf)) != 0)
        return std::unexpected(fmt::format("non-zero trailing bits at offset {}", body - 1));
    return {};
}

std::size_t pixel_call_bytes(uint32_t width, uint32_t height) {
    // A user id, an owner or a layer name beside the payload is far below this.
    constexpr std::size_t kOtherArguments = 64u << 10;
    // Widening the first factor keeps the whole product out of 32-bit arithmetic.
    const std::size_t raw = std::size_t{width} * height * 4;
    // Every started group of three bytes takes four characters: a 1x1 picture has 4 bytes, so (4 +
    // 2) / 3 * 4 = 8.
    return (raw + 2) / 3 * 4 + kOtherArguments;
}

std::size_t base64_decoded_size(std::string_view text) {
    size_t pad = 0;
    // "==" must be tested first, since such text also ends with "=".
    if (text.ends_with("==")) pad = 2;
    else if (text.ends_with("=")) pad = 1;
    return text.size() / 4 * 3 - pad;
}

std::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text) {
    if (auto ok = check_base64(text); !ok) return std::unexpected(ok.error());
    std::vector<uint8_t> out(text.size() / 4 * 3);
    // EVP_DecodeBlock takes an int length; feed it in chunks so a payload past 2 GiB cannot wrap it.
    constexpr size_t kChunk = size_t(1) << 28;  // a multiple of 4
    size_t in_at = 0, out_at = 0;
    while (in_at < text.size()) {
        const size_t n = std::min(kChunk, text.size() - in_at);
        // The returned count includes the zero bytes that padding decodes to, so "AP8Qgw==" yields
        // 6 here and the final resize cuts it to 4.
        const int got = EVP_DecodeBlock(out.data() + out_at, reinterpret_cast<const unsigned char*>(text.data() + in_at),
                                        static_cast<int>(n));
        if (got < 0) return std::unexpected(fmt::format("invalid Base64 near offset {}", in_at));
        in_at += n;
        out_at += static_cast<size_t>(got);
    }
    out.resize(base64_decoded_size(text));
    return out;
}

std::expected<void, std::string> check_image_data_url(std::string_view url, std::size_t max_bytes) {
    if (url.size() > max_bytes) return std::unexpected(fmt::format("picture of {} bytes exceeds {}", url.size(), max_bytes));
    for (std::string_view prefix : kImagePrefixes) {
        if (!url.starts_with(prefix)) continue;
        const std::string_view payload = url.substr(prefix.size());
        // check_base64 accepts empty text, so a bare prefix has to be refused here.
        if (payload.empty()) return std::unexpected(std::string("picture without data"));
        if (auto ok = check_base64(payload); !ok) return std::unexpected("picture data: " + ok.error());
        return {};
    }
    return std::unexpected(std::string("not a PNG, JPEG, GIF or WebP data URL in Base64"));
}

std::expected<void, std::string> check_pixel_buffer(uint32_t width, uint32_t height, std::size_t byte_length,
                                                    uint32_t max_side) {
    // Bounding the sides first keeps the product below from overflowing at the default limit.
    if (width == 0 || height == 0 || width > max_side || height > max_side)
        return std::unexpected(fmt::format("picture size {}x{} is outside 1..{}", width, height, max_side));
    const std::size_t want = std::size_t(width) * height * 4;
    if (byte_length != want)
        return std::unexpected(fmt::format("{} bytes for {}x{}, expected {}", byte_length, width, height, want));
    return {};
}

void rgba_to_premultiplied_bgra(std::vector<uint8_t>& px) {
    for (size_t i = 0; i + 3 < px.size(); i += 4) {
        const uint32_t a = px[i + 3];
        // Red is kept aside because blue overwrites its byte before red is stored.
        // Half-transparent 128 becomes 128 * 128 / 255 = 64.
        const uint8_t r = static_cast<uint8_t>(px[i] * a / 255);
        px[i + 1] = static_cast<uint8_t>(px[i + 1] * a / 255);
        px[i] = static_cast<uint8_t>(px[i + 2] * a / 255);
        px[i + 2] = r;
    }
}

}  // namespace mirun::app::pictures
