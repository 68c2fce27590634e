// The device layer on EGL without a display (Mesa's surfaceless platform, else its device
// platform) and OpenGL ES 3. Every device's context shares objects with one root context, which
// is what lets a shared handle opened on one device name another device's texture.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/gpu/gpu.hpp"

namespace mirun::platform::gpu {

namespace {

// Process-wide EGL state, filled once by egl(). display stays EGL_NO_DISPLAY unless every start-up
// step succeeded, so callers test it alone and read error when it is unset.
struct Egl {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext root = EGL_NO_CONTEXT;
    std::string error;  // why EGL could not start
    AdapterInfo adapter;
};

// eglGetError reports the calling thread's latest EGL call and resets it, so this must run right
// after the step that failed, before any clean-up call.
std::string egl_error_text(const char* step) {
    return fmt::format("{}: EGL error (0x{:04X})", step, static_cast<unsigned>(eglGetError()));
}

const EGLint kContextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};

// Starts EGL on the first call; call_once makes concurrent first callers wait for the result. A
// failure is remembered as well, so later calls return the same error without trying again.
Egl& egl() {
    static Egl state;
    static std::once_flag once;
    std::call_once(once, [] {
        auto get_platform_display =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!get_platform_display) {
            state.error = "eglGetPlatformDisplayEXT: not available";
            return;
        }
        EGLDisplay dpy = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        EGLint major = 0, minor = 0;
        if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor)) {
            // Some drivers offer only the device platform.
            auto query_devices =
                reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
            EGLDeviceEXT dev = nullptr;
            EGLint n = 0;
            dpy = EGL_NO_DISPLAY;
            // Asks for a single device, so the fallback uses the first one EGL lists.
            if (query_devices && query_devices(1, &dev, &n) && n > 0)
                dpy = get_platform_display(EGL_PLATFORM_DEVICE_EXT, dev, nullptr);
            if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor)) {
                state.error = egl_error_text("eglInitialize");
                return;
            }
        }
        if (!eglBindAPI(EGL_OPENGL_ES_API)) {
            state.error = egl_error_text("eglBindAPI");
            return;
        }
        // No config: a surfaceless context needs none, and asking for one by default asks for
        // window surfaces, which match nothing here.
        EGLContext root = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, kContextAttribs);
        if (root == EGL_NO_CONTEXT) {
            state.error = egl_error_text("eglCreateContext");
            return;
        }
        // The probe below makes the root context current on the caller's thread, so whatever was
        // current there is saved first and put back afterwards.
        EGLContext prev = eglGetCurrentContext();
        EGLDisplay prev_dpy = eglGetCurrentDisplay();
        EGLSurface prev_draw = eglGetCurrentSurface(EGL_DRAW), prev_read = eglGetCurrentSurface(EGL_READ);
        if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, root)) {
            // The error text is taken before eglDestroyContext, which would overwrite it.
            state.error = egl_error_text("eglMakeCurrent");
            eglDestroyContext(dpy, root);
            return;
        }
        // glGetString needs a current context, which is why the root is made current at all. It is
        // let go again below, because devices only need it as a share partner.
        const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        state.adapter.index = 0;
        state.adapter.name = renderer ? renderer : "unknown";
        state.adapter.software = is_software_renderer(state.adapter.name);
        // A software rasteriser has no memory of its own; GL gives no portable query for it anyway.
        state.adapter.dedicated_video_memory = 0;
        if (prev != EGL_NO_CONTEXT)
            eglMakeCurrent(prev_dpy, prev_draw, prev_read, prev);
        else
            eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        // Published last: a display that is set tells callers that root and adapter are valid too.
        state.display = dpy;
        state.root = root;
    });
    return state;
}

// Empties GL's error state and returns the first error found, or GL_NO_ERROR. GL may hold several
// error flags at once, hence the loop. Methods call it before their own GL work so that an older
// error is not blamed on them.
GLenum clear_gl_errors() {
    GLenum first = GL_NO_ERROR;
    for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError())
        if (first == GL_NO_ERROR) first = e;
    return first;
}

// Reports what was raised since the last clear_gl_errors, and leaves the error state empty.
std::expected<void, std::string> check_gl() {
    GLenum e = clear_gl_errors();
    if (e == GL_NO_ERROR) return {};
    return std::unexpected(gl_error_text(e));
}

GLenum gl_factor(BlendFactor f) {
    switch (f) {
        case BlendFactor::zero: return GL_ZERO;
        case BlendFactor::one: return GL_ONE;
        case BlendFactor::src_alpha: return GL_SRC_ALPHA;
        case BlendFactor::inv_src_alpha: return GL_ONE_MINUS_SRC_ALPHA;
    }
    // Reached only by a value outside the enumerators.
    return GL_ONE;
}

uint32_t staging_pitch(const TextureDesc& d) {
    // Padded like a driver's staging rows, so readers must honour the pitch.
    uint32_t row = d.width * bytes_per_pixel(d.format);
    // Rounds up to a multiple of 256: a row of 12 bytes gives 256, 256 stays 256, and 260 gives
    // 512. The result also divides by 4, which copy_region needs when it turns the pitch into
    // pixels.
    return (row + 255u) & ~255u;
}

// The weak pointer lets the registry find a texture without keeping it alive; desc is kept so that
// an opener can rebuild the description without the producer's Texture.
struct SharedEntry {
    std::weak_ptr<Texture::Storage> storage;
    TextureDesc desc;
};
// Guards g_shared and g_next_handle. create_texture takes it while holding a device lock, so code
// holding it must not take a device lock, or two threads could deadlock.
std::mutex g_shared_mu;
std::map<uint32_t, SharedEntry> g_shared;
uint32_t g_next_handle = 0x40000002u;

}  // namespace

// The context and the state bound to it, shared by a Device and the resources it made. Each
// resource holds a reference, so the context outlives the Device until the last resource is gone.
// Vertex arrays and framebuffers are not shared between GL contexts, which is why every core has
// its own.
struct DeviceCore {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    AdapterInfo adapter;
    // Recursive because methods nest: create_texture calls update_texture while its own Scope is
    // still open.
    std::recursive_mutex mu;
    // Context-bound state, touched only under `mu`.
    GLuint vao = 0;
    GLuint read_fbo = 0, draw_fbo = 0;  // for copies
    // Format of the last non-null render target; set_program reads it to decide the channel order
    // of shader output.
    Format target_format = Format::bgra8;
    bool has_target = false;
    std::atomic<uint64_t> textures_created{0};
    std::atomic<uint64_t> textures_live{0};
    ~DeviceCore() {
        if (context != EGL_NO_CONTEXT) {
            {
                // The inner block ends the Scope, which releases the context and unlocks mu,
                // before the context is destroyed. Destroying a context that is still current
                // would only mark it for deletion.
                Device::Scope s(*this);
                if (vao) glDeleteVertexArrays(1, &vao);
                if (read_fbo) glDeleteFramebuffers(1, &read_fbo);
                if (draw_fbo) glDeleteFramebuffers(1, &draw_fbo);
            }
            eglDestroyContext(display, context);
        }
    }
};

// The pixels behind one or more Texture objects: a GL texture for GPU usage, or cpu and row_pitch
// for staging, where name stays 0. Textures opened from a shared handle point to the same Storage,
// so the pixels live until the last of them goes.
struct Texture::Storage {
    std::shared_ptr<DeviceCore> core;  // whose context deletes it
    GLuint name = 0;
    std::vector<uint8_t> cpu;  // staging textures live in memory
    uint32_t row_pitch = 0;
    ~Storage() {
        // Staging storage has no GL name and needs no context here.
        if (name) {
            Device::Scope s(*core);
            glDeleteTextures(1, &name);
        }
    }
};

uint32_t bytes_per_pixel(Format f) { return f == Format::r8 ? 1u : 4u; }

// Also used for argument checks that fail before any GL call, so both kinds of failure read alike:
// 0x0501 gives "GL_INVALID_VALUE (0x0501)". An unlisted code keeps the general name and its
// number.
std::string gl_error_text(uint32_t code) {
    const char* name = "GL error";
    switch (code) {
        case GL_INVALID_ENUM: name = "GL_INVALID_ENUM"; break;
        case GL_INVALID_VALUE: name = "GL_INVALID_VALUE"; break;
        case GL_INVALID_OPERATION: name = "GL_INVALID_OPERATION"; break;
        case GL_OUT_OF_MEMORY: name = "GL_OUT_OF_MEMORY"; break;
        case GL_INVALID_FRAMEBUFFER_OPERATION: name = "GL_INVALID_FRAMEBUFFER_OPERATION"; break;
        default: break;
    }
    return fmt::format("{} (0x{:04X})", name, code);
}

// Folds ASCII letters only, so the result does not depend on the locale, then searches for each
// mark as a substring. "Google SwiftShader" matches "swiftshader"; an empty name matches nothing.
bool is_software_renderer(std::string_view name) {
    // Lower case; matched anywhere, as drivers wrap them ("D3D12 (Microsoft Basic Render Driver)").
    static constexpr std::string_view kMarks[] = {"llvmpipe", "softpipe", "swiftshader", "software rasterizer",
                                                  "basic render"};
    std::string lower(name);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto mark : kMarks)
        if (lower.find(mark) != std::string::npos) return true;
    return false;
}

// Returns an empty list when EGL could not start, otherwise exactly one entry.
std::vector<AdapterInfo> enumerate_adapters() {
    Egl& e = egl();
    if (e.display == EGL_NO_DISPLAY) return {};
    return {e.adapter};
}

// Handles leave the registry with the producer's Texture, so this turns false even while an opener
// still holds the storage.
bool shared_handle_alive(uint32_t handle) {
    std::lock_guard l(g_shared_mu);
    auto it = g_shared.find(handle);
    return it != g_shared.end() && !it->second.storage.expired();
}

// ---- Scope ----

Device::Scope::Scope(DeviceCore& core) : core_(core) {
    core_.mu.lock();
    EGLContext cur = eglGetCurrentContext();
    // A nested Scope finds the context already current and leaves switched_ unset, so only the
    // outermost one releases it.
    if (cur != core_.context) {
        prev_ctx_ = cur;
        switched_ = true;
        eglMakeCurrent(core_.display, EGL_NO_SURFACE, EGL_NO_SURFACE, core_.context);
    }
}

Device::Scope::~Scope() {
    if (switched_) {
        // Releasing lets another thread take the context; it also flushes our commands.
        if (prev_ctx_)
            eglMakeCurrent(core_.display, EGL_NO_SURFACE, EGL_NO_SURFACE, static_cast<EGLContext>(prev_ctx_));
        else
            eglMakeCurrent(core_.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    // Unlocks only after the context is released; otherwise a waiting thread could try to bind it
    // while it is still current here.
    core_.mu.unlock();
}

// ---- resources' destructors ----

Texture::Texture(std::shared_ptr<DeviceCore> core, TextureDesc desc, std::shared_ptr<Storage> storage)
    : core_(std::move(core)), desc_(desc), storage_(std::move(storage)) {
    // The counters follow Texture objects, not GL textures: opening a shared handle adds one to
    // the opening device although no new pixels are allocated.
    core_->textures_created++;
    core_->textures_live++;
}

// The body runs before storage_ is released, so the handle is already invalid when the pixels may
// go. The registry lock ends with the inner block and is not held when Storage takes the device
// lock.
Texture::~Texture() {
    if (share_handle_) {
        std::lock_guard l(g_shared_mu);
        g_shared.erase(share_handle_);
    }
    core_->textures_live--;
}

// Returns 0 for staging textures, which have no GL object.
uint32_t Texture::gl_name() const { return storage_ ? storage_->name : 0; }

// Framebuffer names belong to a single context, so the delete must run in the one that created
// fbo_; Scope sees to that on whichever thread drops the last reference.
RenderTarget::~RenderTarget() {
    Device::Scope s(*core_);
    glDeleteFramebuffers(1, &fbo_);
}
// GL keeps a deleted shader while it is attached to a program, so dropping the Shader after link
// leaves the Program usable.
Shader::~Shader() {
    Device::Scope s(*core_);
    glDeleteShader(name_);
}
// A program that is still current is only marked by GL and goes away once another one replaces it.
Program::~Program() {
    Device::Scope s(*core_);
    glDeleteProgram(name_);
}
// GL resets this context's bindings of a deleted buffer to 0, so its slot needs a new
// set_constants before a draw that reads it.
ConstantBuffer::~ConstantBuffer() {
    Device::Scope s(*core_);
    glDeleteBuffers(1, &name_);
}
// A unit that still used this sampler falls back to the texture's own filter and wrap settings.
Sampler::~Sampler() {
    Device::Scope s(*core_);
    glDeleteSamplers(1, &name_);
}

// ---- Device ----

std::expected<std::shared_ptr<Device>, std::string> Device::create(const AdapterInfo* adapter) {
    Egl& e = egl();
    if (e.display == EGL_NO_DISPLAY) return std::unexpected(e.error);
    if (adapter && adapter->index != e.adapter.index)
        return std::unexpected(fmt::format("no adapter {}", adapter->index));
    EGLContext ctx = eglCreateContext(e.display, EGL_NO_CONFIG_KHR, e.root, kContextAttribs);
    if (ctx == EGL_NO_CONTEXT) return std::unexpected(egl_error_text("eglCreateContext"));
    auto core = std::make_shared<DeviceCore>();
    core->display = e.display;
    core->context = ctx;
    core->adapter = e.adapter;
    {
        Scope s(*core);
        glGenVertexArrays(1, &core->vao);
        glGenFramebuffers(1, &core->read_fbo);
        glGenFramebuffers(1, &core->draw_fbo);
        glBindVertexArray(core->vao);
        // Dithering is on by default in GL and may alter colour values as they are written.
        glDisable(GL_DITHER);
        if (auto r = check_gl(); !r) return std::unexpected(r.error());
    }
    return std::shared_ptr<Device>(new Device(std::move(core)));
}

// Only drops this object's reference to the core; resources still alive keep the context going.
Device::~Device() = default;

const AdapterInfo& Device::adapter() const { return core_->adapter; }

// Reads two atomics without the device lock, so the pair may straddle a creation or release on
// another thread.
DeviceStats Device::stats() const { return {core_->textures_created.load(), core_->textures_live.load()}; }

// Builds staging textures purely in memory, without touching GL. For GPU textures it allocates
// storage, uploads the initial data through update_texture, and registers a handle last, so a
// failed creation never leaves one behind.
std::expected<TexturePtr, std::string> Device::create_texture(const TextureDesc& desc, const void* initial,
                                                              uint32_t row_pitch) {
    // With sides of at most 16384, a row is at most 65536 bytes, so the 32-bit pitch arithmetic
    // cannot overflow. A driver with a lower limit raises a GL error, caught further down.
    if (desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384)
        return std::unexpected(gl_error_text(GL_INVALID_VALUE));
    auto storage = std::make_shared<Texture::Storage>();
    storage->core = core_;
    const uint32_t bpp = bytes_per_pixel(desc.format);
    if (desc.usage == Usage::staging) {
        storage->row_pitch = staging_pitch(desc);
        // The padding is zeroed along with the pixels, and the buffer keeps this size for the
        // texture's lifetime.
        storage->cpu.assign(static_cast<size_t>(storage->row_pitch) * desc.height, 0);
        if (initial) {
            for (uint32_t y = 0; y < desc.height; ++y)
                std::memcpy(storage->cpu.data() + static_cast<size_t>(y) * storage->row_pitch,
                            static_cast<const uint8_t*>(initial) + static_cast<size_t>(y) * row_pitch,
                            static_cast<size_t>(desc.width) * bpp);
        }
        return TexturePtr(new Texture(core_, desc, std::move(storage)));
    }
    Scope s(*core_);
    clear_gl_errors();
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexStorage2D(GL_TEXTURE_2D, 1, desc.format == Format::r8 ? GL_R8 : GL_RGBA8, desc.width, desc.height);
    // bgra8 is stored as GL_RGBA8 with its bytes unchanged, so blue sits in GL's red channel. The
    // swizzle swaps the two when a shader samples. Framebuffer reads, writes and clears ignore it,
    // so clear and the pixel shader output swap the channels themselves.
    if (desc.format == Format::bgra8) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, GL_BLUE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_RED);
    }
    if (auto r = check_gl(); !r) {
        glDeleteTextures(1, &name);
        return std::unexpected(r.error());
    }
    // From here on Storage owns the name. Until then a failure has to delete it by hand;
    // afterwards dropping tex is enough.
    storage->name = name;
    TexturePtr tex(new Texture(core_, desc, std::move(storage)));
    if (initial) {
        if (auto r = update_texture(*tex, initial, row_pitch ? row_pitch : desc.width * bpp); !r)
            return std::unexpected(r.error());
    }
    if (desc.misc & kMiscShared) {
        std::lock_guard l(g_shared_mu);
        tex->share_handle_ = g_next_handle;
        // Successive handles differ by 4: 0x40000002, then 0x40000006.
        g_next_handle += 4;
        g_shared[tex->share_handle_] = SharedEntry{tex->storage_, desc};
    }
    return tex;
}

// Makes no GL object: the view only keeps the texture alive and names it for set_texture.
std::expected<ShaderViewPtr, std::string> Device::create_shader_view(const TexturePtr& tex) {
    if (!tex || tex->desc().usage == Usage::staging) return std::unexpected(gl_error_text(GL_INVALID_OPERATION));
    return std::make_shared<ShaderView>(ShaderView{tex});
}

// Wraps the texture in a framebuffer of this context, so the result is for use on this device.
// Both framebuffer bindings end at 0, so call set_render_target before drawing again.
std::expected<RenderTargetPtr, std::string> Device::create_render_target(const TexturePtr& tex) {
    if (!tex || tex->desc().usage == Usage::staging) return std::unexpected(gl_error_text(GL_INVALID_OPERATION));
    Scope s(*core_);
    clear_gl_errors();
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    // The framebuffer refers to the texture by name; the RenderTarget also holds tex, so the
    // texture outlives it.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex->gl_name(), 0);
    GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        glDeleteFramebuffers(1, &fbo);
        return std::unexpected(fmt::format("incomplete framebuffer (0x{:04X})", status));
    }
    return RenderTargetPtr(new RenderTarget(core_, tex, fbo));
}

// Reserves the bytes without filling them; the contents are undefined until update_constants
// writes them.
std::expected<ConstantBufferPtr, std::string> Device::create_constant_buffer(uint32_t bytes) {
    Scope s(*core_);
    clear_gl_errors();
    GLuint name = 0;
    glGenBuffers(1, &name);
    glBindBuffer(GL_UNIFORM_BUFFER, name);
    glBufferData(GL_UNIFORM_BUFFER, bytes, nullptr, GL_DYNAMIC_DRAW);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    if (auto r = check_gl(); !r) {
        glDeleteBuffers(1, &name);
        return std::unexpected(r.error());
    }
    return ConstantBufferPtr(new ConstantBuffer(core_, name, bytes));
}

// A bound sampler overrides the texture's own filter and wrap settings. The minifying filter names
// no mipmaps because textures here have a single level.
std::expected<SamplerPtr, std::string> Device::create_sampler(Filter filter) {
    Scope s(*core_);
    clear_gl_errors();
    GLuint name = 0;
    glGenSamplers(1, &name);
    GLint f = filter == Filter::linear ? GL_LINEAR : GL_NEAREST;
    glSamplerParameteri(name, GL_TEXTURE_MIN_FILTER, f);
    glSamplerParameteri(name, GL_TEXTURE_MAG_FILTER, f);
    glSamplerParameteri(name, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(name, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(name, GL_TEXTURE_WRAP_R, GL_CLAMP_TO_EDGE);
    if (auto r = check_gl(); !r) {
        glDeleteSamplers(1, &name);
        return std::unexpected(r.error());
    }
    return SamplerPtr(new Sampler(core_, name));
}

// Wraps the caller's source in a header and a generated main that calls entry without arguments. A
// pixel entry must return vec4, while a vertex entry writes gl_Position itself. The source must
// not contain its own main or #version line.
std::expected<ShaderPtr, Device::CompileError> Device::compile(std::string_view source, std::string_view entry,
                                                               ShaderStage stage) {
    std::string text = "#version 300 es\nprecision highp float;\nprecision highp int;\n";
    text += stage == ShaderStage::vertex ? "#define MIRUN_VERTEX 1\n" : "#define MIRUN_PIXEL 1\n";
    if (stage == ShaderStage::pixel) {
        // The swizzle does not apply to framebuffer writes, so target_out swaps red and blue when
        // the target is bgra8. set_program supplies the flag.
        text += "uniform int u_target_bgra;\n"
                "vec4 target_out(vec4 c) { return u_target_bgra != 0 ? c.bgra : c; }\n";
    }
    // Restarts line numbering, so errors in the log count from the first line of the caller's
    // source.
    text += "#line 1\n";
    text.append(source);
    if (stage == ShaderStage::vertex)
        text += fmt::format("\nvoid main() {{ {}(); }}\n", entry);
    else
        text += fmt::format("\nout vec4 mirun_frag;\nvoid main() {{ mirun_frag = target_out({}()); }}\n", entry);
    Scope s(*core_);
    clear_gl_errors();
    GLuint sh = glCreateShader(stage == ShaderStage::vertex ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
    if (!sh) return std::unexpected(CompileError{gl_error_text(clear_gl_errors()), ""});
    const char* src = text.c_str();
    GLint len = static_cast<GLint>(text.size());
    glShaderSource(sh, 1, &src, &len);
    glCompileShader(sh);
    GLint ok = 0;
    glGetShaderiv(sh, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        GLint log_len = 0;
        glGetShaderiv(sh, GL_INFO_LOG_LENGTH, &log_len);
        // The length may be 0 when there is no log; one byte keeps the buffer valid, and the
        // resize below cuts it at the first NUL.
        std::string log(static_cast<size_t>(std::max(log_len, 1)), '\0');
        glGetShaderInfoLog(sh, log_len, nullptr, log.data());
        log.resize(std::strlen(log.c_str()));
        while (!log.empty() && (log.back() == '\n' || log.back() == ' ')) log.pop_back();
        glDeleteShader(sh);
        return std::unexpected(CompileError{"E_FAIL (0x80004005)", log});
    }
    return ShaderPtr(new Shader(core_, stage, sh));
}

// Links the pair, then fixes the slots by name, so that set_constants, set_texture and set_sampler
// can work with plain numbers. It leaves the new program current; call set_program before drawing.
std::expected<ProgramPtr, std::string> Device::link(const ShaderPtr& vs, const ShaderPtr& ps) {
    if (!vs || !ps || vs->stage() != ShaderStage::vertex || ps->stage() != ShaderStage::pixel)
        return std::unexpected(gl_error_text(GL_INVALID_OPERATION));
    Scope s(*core_);
    clear_gl_errors();
    GLuint p = glCreateProgram();
    glAttachShader(p, vs->name_);
    glAttachShader(p, ps->name_);
    glLinkProgram(p);
    GLint ok = 0;
    glGetProgramiv(p, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[1024] = {};
        glGetProgramInfoLog(p, sizeof log, nullptr, log);
        glDeleteProgram(p);
        return std::unexpected(fmt::format("link failed: {}", log));
    }
    static const char* kBlocks[] = {"C", "H"};
    // Block "C" goes to slot 0 and "H" to slot 1. A block the linker dropped or the source never
    // declared has no index and is skipped.
    for (GLuint slot = 0; slot < 2; ++slot) {
        GLuint idx = glGetUniformBlockIndex(p, kBlocks[slot]);
        if (idx != GL_INVALID_INDEX) glUniformBlockBinding(p, idx, slot);
    }
    // glUniform1i writes to the current program, so p must be in use before the sampler units are
    // set.
    glUseProgram(p);
    static const char* kSamplers[] = {"tex", "tex1", "tex2", "tex3"};
    for (GLint unit = 0; unit < 4; ++unit) {
        GLint loc = glGetUniformLocation(p, kSamplers[unit]);
        // "tex" reads unit 0, "tex1" unit 1, up to "tex3" on unit 3; an unused name has location
        // -1.
        if (loc >= 0) glUniform1i(loc, unit);
    }
    GLint target_loc = glGetUniformLocation(p, "u_target_bgra");
    if (auto r = check_gl(); !r) {
        glDeleteProgram(p);
        return std::unexpected(r.error());
    }
    return ProgramPtr(new Program(core_, p, target_loc));
}

// Writes a box of pixels, or the whole texture when none is given. data points to the box's first
// pixel, not to the texture's, and a row_pitch of 0 means tightly packed rows.
std::expected<void, std::string> Device::update_texture(const Texture& tex, const void* data, uint32_t row_pitch,
                                                        std::optional<Box> box) {
    const TextureDesc& d = tex.desc();
    Box b = box.value_or(Box{0, 0, d.width, d.height});
    // right and bottom are exclusive, and an empty or inverted box is refused, so the widths and
    // heights below are at least 1.
    if (b.right > d.width || b.bottom > d.height || b.left >= b.right || b.top >= b.bottom)
        return std::unexpected(gl_error_text(GL_INVALID_VALUE));
    const uint32_t bpp = bytes_per_pixel(d.format);
    if (row_pitch == 0) row_pitch = (b.right - b.left) * bpp;
    // GL takes the row length in pixels, so the pitch must be whole pixels: with 4 bytes per
    // pixel, 12 becomes 3 and 14 is refused.
    if (row_pitch % bpp) return std::unexpected(gl_error_text(GL_INVALID_VALUE));
    if (d.usage == Usage::staging) {
        auto& st = *tex.storage_;
        for (uint32_t y = b.top; y < b.bottom; ++y)
            std::memcpy(st.cpu.data() + static_cast<size_t>(y) * st.row_pitch + static_cast<size_t>(b.left) * bpp,
                        static_cast<const uint8_t*>(data) + static_cast<size_t>(y - b.top) * row_pitch,
                        static_cast<size_t>(b.right - b.left) * bpp);
        return {};
    }
    Scope s(*core_);
    clear_gl_errors();
    // Binds on unit 0, the active unit between calls, and so replaces what set_texture put there;
    // bind slot 0 after uploading.
    glBindTexture(GL_TEXTURE_2D, tex.gl_name());
    // With the default alignment of 4, GL would read 3-byte r8 rows as if they were 4 bytes apart.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(row_pitch / bpp));
    glTexSubImage2D(GL_TEXTURE_2D, 0, b.left, b.top, b.right - b.left, b.bottom - b.top,
                    d.format == Format::r8 ? GL_RED : GL_RGBA, GL_UNSIGNED_BYTE, data);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return check_gl();
}

// Copies raw pixels out of a GPU texture: into staging memory with glReadPixels, or into another
// GPU texture with a blit. A staging source is refused because it has no GL texture to attach.
// Rows keep their order, so row 0 stays first.
std::expected<void, std::string> Device::copy_region(const Texture& dst, uint32_t dst_x, uint32_t dst_y,
                                                     const Texture& src, const Box& sb) {
    const TextureDesc& sd = src.desc();
    const TextureDesc& dd = dst.desc();
    if (sb.right > sd.width || sb.bottom > sd.height || sb.left >= sb.right || sb.top >= sb.bottom)
        return std::unexpected(gl_error_text(GL_INVALID_VALUE));
    const uint32_t w = sb.right - sb.left, h = sb.bottom - sb.top;
    // Only the pixel size has to agree. bgra8 to rgba8 therefore copies the bytes as they are,
    // without exchanging red and blue.
    if (dst_x + w > dd.width || dst_y + h > dd.height || bytes_per_pixel(sd.format) != bytes_per_pixel(dd.format))
        return std::unexpected(gl_error_text(GL_INVALID_VALUE));
    if (sd.usage == Usage::staging) return std::unexpected(gl_error_text(GL_INVALID_OPERATION));
    Scope s(*core_);
    clear_gl_errors();
    glBindFramebuffer(GL_READ_FRAMEBUFFER, core_->read_fbo);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, src.gl_name(), 0);
    if (dd.usage == Usage::staging) {
        auto& st = *dst.storage_;
        const uint32_t bpp = bytes_per_pixel(dd.format);
        uint8_t* out = st.cpu.data() + static_cast<size_t>(dst_y) * st.row_pitch + static_cast<size_t>(dst_x) * bpp;
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        GLint read_format = GL_RGBA;
        // The answer depends on the framebuffer bound for reading, so src has to be attached
        // before this query.
        if (sd.format == Format::r8) glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &read_format);
        if (sd.format != Format::r8 || read_format == GL_RED) {
            // The pitch again in pixels: 256 bytes are 64 pixels of 4 bytes, or 256 of r8.
            glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(st.row_pitch / bpp));
            glReadPixels(sb.left, sb.top, w, h, sd.format == Format::r8 ? GL_RED : GL_RGBA, GL_UNSIGNED_BYTE, out);
            glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        } else {
            // Single-channel reads are optional in GLES: read RGBA and keep the first byte.
            std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
            glReadPixels(sb.left, sb.top, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x)
                    out[static_cast<size_t>(y) * st.row_pitch + x] = rgba[(static_cast<size_t>(y) * w + x) * 4];
        }
    } else {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, core_->draw_fbo);
        glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, dst.gl_name(), 0);
        // A scissor would clip the blit. It stays off afterwards, so set_scissor has to be called
        // again if the next draw needs one.
        glDisable(GL_SCISSOR_TEST);
        glBlitFramebuffer(sb.left, sb.top, sb.right, sb.bottom, dst_x, dst_y, dst_x + w, dst_y + h,
                          GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        // The draw framebuffer is now 0, so set_render_target must come before the next draw.
        // Copies into staging leave that binding alone.
        core_->has_target = false;
    }
    // Detaching matters because a texture still attached to read_fbo would keep its memory after
    // being deleted.
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return check_gl();
}

// Requires equal sizes; nothing is scaled or cropped.
std::expected<void, std::string> Device::copy_texture(const Texture& dst, const Texture& src) {
    if (dst.width() != src.width() || dst.height() != src.height())
        return std::unexpected(gl_error_text(GL_INVALID_VALUE));
    return copy_region(dst, 0, 0, src, Box{0, 0, src.width(), src.height()});
}

// The pointer leads straight into the texture's own memory: it holds while the storage lives, and
// a later copy or update changes the bytes behind it.
std::expected<Mapped, std::string> Device::map_read(const Texture& staging) {
    if (staging.desc().usage != Usage::staging) return std::unexpected(gl_error_text(GL_INVALID_OPERATION));
    // The copies into a staging texture read back synchronously, so the data is complete here.
    return Mapped{staging.storage_->cpu.data(), staging.storage_->row_pitch};
}

// Nothing to undo, since map_read neither locks nor copies.
void Device::unmap(const Texture&) {}

// Writes from the start of the buffer and drops what does not fit: 80 bytes into a 64-byte buffer
// store the first 64. Clearing the general binding leaves the slots of set_constants untouched.
void Device::update_constants(const ConstantBuffer& cb, const void* data, uint32_t bytes) {
    Scope s(*core_);
    glBindBuffer(GL_UNIFORM_BUFFER, cb.name_);
    glBufferSubData(GL_UNIFORM_BUFFER, 0, std::min(bytes, cb.size()), data);
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
}

// Clears the whole target whatever the scissor, then restores the scissor and the draw
// framebuffer, so it can be called between draws.
void Device::clear(const RenderTarget& rt, const std::array<float, 4>& c) {
    Scope s(*core_);
    GLint prev = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &prev);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, rt.fbo_);
    GLboolean scissor = glIsEnabled(GL_SCISSOR_TEST);
    glDisable(GL_SCISSOR_TEST);
    // For opaque red, {1, 0, 0, 1}, GL gets (0, 0, 1, 1), which stores bytes 0, 0, 255, 255: red
    // in bgra order.
    if (rt.texture()->desc().format == Format::bgra8)
        glClearColor(c[2], c[1], c[0], c[3]);
    else
        glClearColor(c[0], c[1], c[2], c[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    if (scissor) glEnable(GL_SCISSOR_TEST);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(prev));
}

// Call this before set_program, which copies the target's format into the program. After switching
// between bgra8 and another format, set the program again. Passing null keeps the last format.
void Device::set_render_target(const RenderTargetPtr& rt) {
    Scope s(*core_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, rt ? rt->fbo_ : 0);
    core_->has_target = static_cast<bool>(rt);
    if (rt) core_->target_format = rt->texture()->desc().format;
}

// Fractions are cut off, not rounded: a width of 10.7 becomes 10.
void Device::set_viewport(float x, float y, float w, float h) {
    Scope s(*core_);
    glViewport(static_cast<GLint>(x), static_cast<GLint>(y), static_cast<GLsizei>(w), static_cast<GLsizei>(h));
    glDepthRangef(0.f, 1.f);
}

void Device::set_scissor(std::optional<Box> box) {
    Scope s(*core_);
    if (!box) {
        glDisable(GL_SCISSOR_TEST);
        return;
    }
    glEnable(GL_SCISSOR_TEST);
    // GL wants an origin and a size: Box{2, 1, 3, 2} becomes x 2, y 1, width 1, height 1.
    glScissor(box->left, box->top, box->right - box->left, box->bottom - box->top);
}

// Without a description blending is off and the shader output replaces the target's pixels.
void Device::set_blend(std::optional<BlendDesc> b) {
    Scope s(*core_);
    if (!b) {
        glDisable(GL_BLEND);
        return;
    }
    glEnable(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    // Colour and alpha have their own factors. With src_alpha and inv_src_alpha, an alpha of 0.25
    // gives 0.25 of the source plus 0.75 of the target.
    glBlendFuncSeparate(gl_factor(b->src), gl_factor(b->dst), gl_factor(b->src_alpha), gl_factor(b->dst_alpha));
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void Device::set_program(const ProgramPtr& program) {
    Scope s(*core_);
    glUseProgram(program ? program->name_ : 0);
    // The flag is stored in the program and reflects the target known at this moment. The location
    // is -1 if the linker dropped the uniform.
    if (program && program->target_bgra_loc_ >= 0)
        glUniform1i(program->target_bgra_loc_, core_->target_format == Format::bgra8 ? 1 : 0);
}

// slot is the binding number assigned in link; null unbinds it.
void Device::set_constants(uint32_t slot, const ConstantBufferPtr& cb) {
    Scope s(*core_);
    glBindBufferBase(GL_UNIFORM_BUFFER, slot, cb ? cb->name_ : 0);
}

void Device::set_texture(uint32_t slot, const ShaderViewPtr& view) {
    Scope s(*core_);
    glActiveTexture(GL_TEXTURE0 + slot);
    glBindTexture(GL_TEXTURE_2D, view ? view->texture->gl_name() : 0);
    // Returns to unit 0, which create_texture and update_texture rely on when they bind without
    // choosing a unit.
    glActiveTexture(GL_TEXTURE0);
}

void Device::set_sampler(uint32_t slot, const SamplerPtr& sampler) {
    Scope s(*core_);
    glBindSampler(slot, sampler ? sampler->name_ : 0);
}

// Feeds no vertex attributes, so the vertex shader has to derive positions from gl_VertexID. Every
// 3 vertices form a triangle, and leftovers are ignored: 7 vertices draw 2.
void Device::draw(uint32_t vertex_count) {
    Scope s(*core_);
    glBindVertexArray(core_->vao);
    glDrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(vertex_count));
}

// Submits the queued commands without waiting for them, for instance before another device reads a
// shared texture.
void Device::flush() {
    Scope s(*core_);
    glFlush();
}

// Unlike flush, blocks until the GPU has completed the commands.
void Device::finish() {
    Scope s(*core_);
    glFinish();
}

// Hands out the number registered by create_texture. It takes no reference, so the handle is good
// only while the producer's Texture exists.
std::expected<uint32_t, std::string> Device::shared_handle(const Texture& tex) {
    if (!tex.share_handle_) return std::unexpected(gl_error_text(GL_INVALID_OPERATION));
    return tex.share_handle_;
}

// Turns a handle into a Texture of this device over the same Storage, without any GL call, because
// the contexts share texture names.
std::expected<TexturePtr, std::string> Device::open_shared(uint32_t handle) {
    std::shared_ptr<Texture::Storage> storage;
    TextureDesc desc;
    {
        std::lock_guard l(g_shared_mu);
        auto it = g_shared.find(handle);
        if (it != g_shared.end()) {
            // Locking the weak pointer under the registry lock takes a real reference, so the
            // pixels stay even if the producer lets go right afterwards.
            storage = it->second.storage.lock();
            desc = it->second.desc;
        }
    }
    if (!storage) return std::unexpected(fmt::format("invalid handle 0x{:08X} (0x80070057)", handle));
    // The opened texture is not registered as shared itself; the handle stays tied to the
    // producer.
    desc.misc &= ~kMiscShared;
    return TexturePtr(new Texture(core_, desc, std::move(storage)));
}

}  // namespace mirun::platform::gpu
