#pragma once
// The GPU device layer: what the compositor, the readbacks, the codec's colour conversion and the
// Spout layer need of a Direct3D-11-like device, served here by EGL (no display) and OpenGL ES 3.
//
// Conventions every user can rely on:
// - Row 0 of every texture is the top row: uploads, sampling (v = 0 is row 0), rendering (the
//   fragment at uv.y = 0 lands in row 0) and readbacks agree, so GL's bottom-left origin never shows.
// - A BGRA texture keeps its bytes in memory order B, G, R, A. Shaders see logical RGBA when they
//   sample it, and write logical RGBA through `target_out()` of the shader prelude; copies and
//   readbacks move the bytes unchanged.
// - Every call takes the device lock (the stand-in for multithread protection) and makes the
//   device's context current on the calling thread for its duration. Hold a `Device::Scope`
//   across a batch of calls to pay for that once.
// - Failures are values: the text names the GL error ("GL_OUT_OF_MEMORY (0x0505)"); callers
//   prefix it with the step that failed.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirun::platform::gpu {

enum class Format : uint32_t { rgba8 = 28, bgra8 = 87, r8 = 61 };
uint32_t bytes_per_pixel(Format f);

inline constexpr uint32_t kBindShaderResource = 0x8;
inline constexpr uint32_t kBindRenderTarget = 0x20;
inline constexpr uint32_t kMiscShared = 0x2;

enum class Usage { gpu, staging };  // staging: CPU-readable copy target, cannot be drawn or sampled

struct TextureDesc {
    uint32_t width = 0;
    uint32_t height = 0;
    Format format = Format::bgra8;
    Usage usage = Usage::gpu;
    uint32_t bind = kBindShaderResource;
    uint32_t misc = 0;
};

struct AdapterInfo {
    uint32_t index = 0;  // enumeration order, counting skipped adapters
    std::string name;
    uint64_t dedicated_video_memory = 0;  // bytes
    bool software = false;                // is_software_renderer(name)
};

// Whether an adapter or GL renderer name is a rasteriser that draws on the CPU (llvmpipe,
// softpipe, SwiftShader, Mesa's "Software Rasterizer", the Basic Render Driver): composing on it
// costs far more CPU than composing in memory.
bool is_software_renderer(std::string_view name);

// The adapters this machine offers (a software rasteriser here). Empty when EGL cannot start.
std::vector<AdapterInfo> enumerate_adapters();

class Device;
struct DeviceCore;

class Texture {
public:
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    const TextureDesc& desc() const { return desc_; }
    uint32_t width() const { return desc_.width; }
    uint32_t height() const { return desc_.height; }
    // The GL texture name (0 for staging textures); for code that must hand it to GL itself.
    uint32_t gl_name() const;

    struct Storage;

private:
    friend class Device;
    Texture(std::shared_ptr<DeviceCore> core, TextureDesc desc, std::shared_ptr<Storage> storage);
    std::shared_ptr<DeviceCore> core_;
    TextureDesc desc_;
    std::shared_ptr<Storage> storage_;
    uint32_t share_handle_ = 0;
};
using TexturePtr = std::shared_ptr<Texture>;

// A view through which a program samples a texture.
struct ShaderView {
    TexturePtr texture;
};
using ShaderViewPtr = std::shared_ptr<ShaderView>;

class RenderTarget {
public:
    ~RenderTarget();
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;
    const TexturePtr& texture() const { return texture_; }

private:
    friend class Device;
    RenderTarget(std::shared_ptr<DeviceCore> core, TexturePtr tex, uint32_t fbo)
        : core_(std::move(core)), texture_(std::move(tex)), fbo_(fbo) {}
    std::shared_ptr<DeviceCore> core_;
    TexturePtr texture_;
    uint32_t fbo_ = 0;
};
using RenderTargetPtr = std::shared_ptr<RenderTarget>;

enum class ShaderStage { vertex, pixel };

// A compiled stage. GLSL has one `main` per shader, so the entry point is chosen at compile time:
// the source defines the entry as a function and the layer generates the `main` that calls it.
class Shader {
public:
    ~Shader();
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;
    ShaderStage stage() const { return stage_; }

private:
    friend class Device;
    Shader(std::shared_ptr<DeviceCore> core, ShaderStage stage, uint32_t name)
        : core_(std::move(core)), stage_(stage), name_(name) {}
    std::shared_ptr<DeviceCore> core_;
    ShaderStage stage_;
    uint32_t name_ = 0;
};
using ShaderPtr = std::shared_ptr<Shader>;

// A vertex and a pixel shader linked together. Uniform blocks named "C", "H" bind to constant
// slots 0 and 1; the sampler uniform "tex" reads texture slot 0.
class Program {
public:
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

private:
    friend class Device;
    Program(std::shared_ptr<DeviceCore> core, uint32_t name, int target_bgra_loc)
        : core_(std::move(core)), name_(name), target_bgra_loc_(target_bgra_loc) {}
    std::shared_ptr<DeviceCore> core_;
    uint32_t name_ = 0;
    int target_bgra_loc_ = -1;
};
using ProgramPtr = std::shared_ptr<Program>;

class ConstantBuffer {
public:
    ~ConstantBuffer();
    ConstantBuffer(const ConstantBuffer&) = delete;
    ConstantBuffer& operator=(const ConstantBuffer&) = delete;
    uint32_t size() const { return size_; }

private:
    friend class Device;
    ConstantBuffer(std::shared_ptr<DeviceCore> core, uint32_t name, uint32_t size)
        : core_(std::move(core)), name_(name), size_(size) {}
    std::shared_ptr<DeviceCore> core_;
    uint32_t name_ = 0;
    uint32_t size_ = 0;
};
using ConstantBufferPtr = std::shared_ptr<ConstantBuffer>;

enum class Filter { linear, point };
class Sampler {
public:
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

private:
    friend class Device;
    Sampler(std::shared_ptr<DeviceCore> core, uint32_t name) : core_(std::move(core)), name_(name) {}
    std::shared_ptr<DeviceCore> core_;
    uint32_t name_ = 0;
};
using SamplerPtr = std::shared_ptr<Sampler>;

enum class BlendFactor { zero, one, src_alpha, inv_src_alpha };
struct BlendDesc {
    BlendFactor src = BlendFactor::one, dst = BlendFactor::zero;              // colour
    BlendFactor src_alpha = BlendFactor::one, dst_alpha = BlendFactor::zero;  // alpha
};
// The straight-alpha over operator of every canvas draw: it leaves premultiplied colour behind.
inline constexpr BlendDesc kBlendOver{BlendFactor::src_alpha, BlendFactor::inv_src_alpha, BlendFactor::one,
                                      BlendFactor::inv_src_alpha};

struct Box {
    uint32_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
};

// A mapped staging texture: `height` rows, `row_pitch` bytes apart (at least width x bytes per pixel).
struct Mapped {
    const uint8_t* data = nullptr;
    uint32_t row_pitch = 0;
};

struct DeviceStats {
    uint64_t textures_created = 0;  // every texture ever made on this device, staging included
    uint64_t textures_live = 0;
};

class Device {
public:
    // Makes a device with its own context in the process-wide share group, so a texture opened by
    // shared handle on one device is the same texture another device made. `adapter` nothing: the
    // default adapter.
    static std::expected<std::shared_ptr<Device>, std::string> create(const AdapterInfo* adapter = nullptr);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const AdapterInfo& adapter() const;

    // Holds the device lock and keeps its context current on this thread; restores whatever
    // context the thread had before when it ends. Nests.
    class Scope {
    public:
        explicit Scope(DeviceCore& core);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        DeviceCore& core_;
        void* prev_ctx_ = nullptr;
        bool switched_ = false;
    };
    Scope lock() const { return Scope(*core_); }

    // Resources. `initial` (optional) holds height rows of `row_pitch` bytes, top row first.
    std::expected<TexturePtr, std::string> create_texture(const TextureDesc& desc, const void* initial = nullptr,
                                                          uint32_t row_pitch = 0);
    std::expected<ShaderViewPtr, std::string> create_shader_view(const TexturePtr& tex);
    std::expected<RenderTargetPtr, std::string> create_render_target(const TexturePtr& tex);
    std::expected<ConstantBufferPtr, std::string> create_constant_buffer(uint32_t bytes);
    std::expected<SamplerPtr, std::string> create_sampler(Filter filter);  // clamped on U, V and W

    // Compiles `source` (GLSL ES 3.00 without its #version line) for one entry point; the text
    // of a failure holds the compiler's log.
    struct CompileError {
        std::string system;  // the error code's text
        std::string log;     // the compiler's messages, possibly empty
    };
    std::expected<ShaderPtr, CompileError> compile(std::string_view source, std::string_view entry,
                                                   ShaderStage stage);
    std::expected<ProgramPtr, std::string> link(const ShaderPtr& vs, const ShaderPtr& ps);

    // Transfers.
    std::expected<void, std::string> update_texture(const Texture& tex, const void* data, uint32_t row_pitch,
                                                    std::optional<Box> box = std::nullopt);
    std::expected<void, std::string> copy_texture(const Texture& dst, const Texture& src);
    std::expected<void, std::string> copy_region(const Texture& dst, uint32_t dst_x, uint32_t dst_y,
                                                 const Texture& src, const Box& src_box);
    std::expected<Mapped, std::string> map_read(const Texture& staging);  // waits for the copies before it
    void unmap(const Texture& staging);
    void update_constants(const ConstantBuffer& cb, const void* data, uint32_t bytes);

    // Drawing. Pipeline state stays set until changed.
    void clear(const RenderTarget& rt, const std::array<float, 4>& rgba);
    void set_render_target(const RenderTargetPtr& rt);
    void set_viewport(float x, float y, float w, float h);
    void set_scissor(std::optional<Box> box);  // none: off
    void set_blend(std::optional<BlendDesc> blend);  // none: blending off
    void set_program(const ProgramPtr& program);
    void set_constants(uint32_t slot, const ConstantBufferPtr& cb);
    void set_texture(uint32_t slot, const ShaderViewPtr& view);  // null unbinds
    void set_sampler(uint32_t slot, const SamplerPtr& sampler);
    // Draws a vertex-less triangle list: the vertex shader reads gl_VertexID.
    void draw(uint32_t vertex_count);
    void flush();
    void finish();

    // Shared handles. A shareable texture (kMiscShared) gets a process-wide 32-bit handle that any
    // device can open while the texture lives; the handle is gone once it is released.
    std::expected<uint32_t, std::string> shared_handle(const Texture& tex);
    std::expected<TexturePtr, std::string> open_shared(uint32_t handle);

    DeviceStats stats() const;

private:
    explicit Device(std::shared_ptr<DeviceCore> core) : core_(std::move(core)) {}
    std::shared_ptr<DeviceCore> core_;
};
using DevicePtr = std::shared_ptr<Device>;

// Whether a shared handle still names a live texture.
bool shared_handle_alive(uint32_t handle);

// The text of a GL error code, "GL_INVALID_VALUE (0x0501)".
std::string gl_error_text(uint32_t code);

}  // namespace mirun::platform::gpu
