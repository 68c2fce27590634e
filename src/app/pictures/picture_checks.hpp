#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mirun::app::pictures {

// Largest side of a pixel buffer the page may hand over.
inline constexpr uint32_t kMaxPixelSide = 4096;

// The arguments text of a call that hands over a width × height picture as Base64: the payload
// and room for the other arguments.
std::size_t pixel_call_bytes(uint32_t width, uint32_t height);

// A picture from outside is only ever one of four raster types in padded Base64; anything else
// (SVG, HTML, a bare prefix, stray whitespace) is refused. The length bound covers the whole URL.
std::expected<void, std::string> check_image_data_url(std::string_view url, std::size_t max_bytes);

// Width and height in 1..max_side and exactly four bytes per pixel; meant to run on the decoded
// size (see base64_decoded_size) before any buffer is allocated.
std::expected<void, std::string> check_pixel_buffer(uint32_t width, uint32_t height, std::size_t byte_length,
                                                    uint32_t max_side = kMaxPixelSide);

// Standard alphabet with "+" and "/", "=" padding required, no whitespace.
std::expected<void, std::string> check_base64(std::string_view text);

// The decoded size of text that passed check_base64.
std::size_t base64_decoded_size(std::string_view text);

// Strict decode; the error text is the decoder's description of the fault.
std::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text);

// Straight R, G, B, A to premultiplied B, G, R, A in place (colour * alpha / 255, rounded down), the
// form the compositor draws badges, guides and backgrounds in.
void rgba_to_premultiplied_bgra(std::vector<uint8_t>& pixels);

}  // namespace mirun::app::pictures
