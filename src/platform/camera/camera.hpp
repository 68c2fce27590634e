#pragma once
// Video capture devices: listing, opening one at a chosen native type, and reading its pictures as
// B, G, R, X rows. One back end here (V4L2); tests script their own.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirun::platform::camera {

struct NativeType {
    uint32_t width = 0, height = 0;
    float fps = 0;
};

// The native type to ask for when 720p is preferred: the first 1280 x 720 type at the highest rate
// of at least 24 fps; none when there is no such type.
std::optional<size_t> choose_camera_type(const std::vector<NativeType>& candidates);

class Stream {
public:
    virtual ~Stream() = default;
    // One picture of height rows, |stride| bytes apart (a negative stride: bottom row first), or
    // nothing when none came this call; an error ends the capture.
    virtual std::expected<std::optional<std::vector<uint8_t>>, std::string> read_sample() = 0;
};

struct Opened {
    std::string name;
    uint32_t width = 0, height = 0;
    int32_t stride = 0;
    std::unique_ptr<Stream> stream;
};

class Backend {
public:
    virtual ~Backend() = default;
    // Device names in enumeration order; an empty name when the device gives none.
    virtual std::expected<std::vector<std::string>, std::string> device_names() = 0;
    virtual std::expected<Opened, std::string> open(uint32_t index, bool prefer_720p) = 0;
};

std::shared_ptr<Backend> v4l2_backend();

}  // namespace mirun::platform::camera
