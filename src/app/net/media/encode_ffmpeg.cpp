// The external ffmpeg child: command lines, the process with its two pipes, and the encoder
// pipeline that feeds it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/config/config.hpp"
#include "app/net/media/encode.hpp"
#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

// Encodes and decodes H.264 through an ffmpeg child process that is reached only by its command
// line and two pipes. On the send side a frame goes from the mailbox to the feed thread, which
// queues its duration and writes its bytes to the child's input. The read thread splits the
// child's output into access units, pairs each with the next queued duration and passes it to the
// forwarder. Both threads share one ChildProcess. When the publisher goes, the feed thread closes
// the input, the child finishes, and the read thread meets end of stream and reaps it.
extern char** environ;

namespace mirun::app::net {

namespace log = base::log;
using encode::AccessUnit;
using Nanos = std::chrono::nanoseconds;
using SampleChannel = base::Channel<std::pair<AccessUnit, Nanos>>;

namespace {
#if defined(_WIN32)
constexpr bool kHwEncoderSetExists = true;
constexpr std::string_view kHwaccel = "d3d11va";
constexpr std::string_view kHwaccelLabel = "d3d11va (GPU)";
#else
// No ffmpeg here has the AMF encoder, and its own hardware encoders need a device set up that the
// command line does not give them, so the software set is the one that runs. "auto" decodes with
// whatever acceleration the drivers offer and in software without any.
constexpr bool kHwEncoderSetExists = false;
constexpr std::string_view kHwaccel = "auto";
constexpr std::string_view kHwaccelLabel = "auto (GPU, else SW)";
#endif
}  // namespace

// Without the hardware set on this platform the answer is false whatever the setting says.
bool external_hw_encoder() { return kHwEncoderSetExists && config::hw_encoder_allowed(); }
std::string_view external_hwaccel() { return kHwaccel; }
std::string_view external_hwaccel_label() { return kHwaccelLabel; }

std::vector<std::string> ffmpeg_encoder_args(std::string_view pixel_format, uint32_t src_w, uint32_t src_h,
                                             uint32_t enc_w, uint32_t enc_h, uint32_t fps, bool hw) {
    const std::string f = std::to_string(fps);
    // Raw video has no framing: ffmpeg cuts its input by pixel format and size alone, so each
    // frame written must be exactly that long. A bgra picture of 1280x720 is 1280 * 720 * 4 =
    // 3686400 bytes; one byte more or less would shift every later picture. The scale filter and
    // the colour tags both say full-range bt709 and have to change together.
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pixel_format",
                                  std::string(pixel_format), "-video_size", fmt::format("{}x{}", src_w, src_h),
                                  "-framerate", f, "-i", "-", "-an", "-vf",
                                  fmt::format("scale={}:{}:in_range=full:out_range=full:in_color_matrix=bt709:"
                                              "out_color_matrix=bt709",
                                              enc_w, enc_h),
                                  "-color_range", "pc", "-colorspace", "bt709", "-color_primaries", "bt709",
                                  "-color_trc", "bt709"};
    // Either set places a keyframe about once a second (at 30 fps, "-g 30"), since this pipeline
    // takes no keyframe requests and a late viewer has to wait for the next one.
    if (hw) {
        a.insert(a.end(), {"-c:v", "h264_amf", "-usage", "ultralowlatency", "-quality", "speed", "-profile:v",
                           "constrained_baseline", "-level", "3.1", "-rc", "cbr", "-b:v", "4M", "-pix_fmt", "yuv420p",
                           "-g", f, "-forced_idr", "1", "-force_key_frames", "expr:gte(t,n_forced*1)",
                           "-header_spacing", f, "-bsf:v",
                           "h264_metadata=video_full_range_flag=1:colour_primaries=1:transfer_characteristics=1:"
                           "matrix_coefficients=1"});
    } else {
        // No B-frames and zerolatency keep units coming out in the order the frames went in, which
        // the pairing with durations relies on.
        a.insert(a.end(), {"-c:v", "libx264", "-profile:v", "baseline", "-level", "3.1", "-preset", "ultrafast",
                           "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-bf", "0", "-g", f, "-keyint_min", f});
    }
    // A bare H.264 stream carries no container timestamps, so the durations have to travel beside
    // it.
    a.insert(a.end(), {"-f", "h264", "-"});
    return a;
}

std::vector<std::string> ffmpeg_decoder_args(bool hwaccel) {
    // The tiny probe limits keep ffmpeg from buffering input to analyse the stream before it
    // decodes.
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-flags", "low_delay", "-probesize", "32",
                                  "-analyzeduration", "0", "-fpsprobesize", "0"};
    // An option for the input, so it has to stand before "-i".
    if (hwaccel) a.insert(a.end(), {"-hwaccel", std::string(kHwaccel)});
    // Passthrough neither repeats nor drops pictures to hold a rate. The output is unframed bgra,
    // so its reader must know the size and take width * height * 4 bytes per picture.
    a.insert(a.end(), {"-f", "h264", "-i", "-", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "bgra", "-"});
    return a;
}

namespace {
// Folders can pass the X_OK test too, hence the check for a regular file; stat follows symbolic
// links.
bool is_executable_file(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

// A relative name with a slash in it is refused, as it would depend on the working folder. For
// "ffmpeg" in "bin::/usr/bin" the first two entries are passed over and only /usr/bin/ffmpeg is
// tested.
std::optional<std::string> find_program(std::string_view name, std::string_view path_list) {
    if (name.empty()) return std::nullopt;
    if (name.front() == '/') return is_executable_file(std::string(name)) ? std::optional<std::string>(name) : std::nullopt;
    if (name.find('/') != std::string_view::npos) return std::nullopt;
    while (!path_list.empty()) {
        auto colon = path_list.find(':');
        auto dir = path_list.substr(0, colon);
        // An empty or relative entry would depend on the working folder: skipped.
        if (!dir.empty() && dir.front() == '/') {
            std::string cand = fmt::format("{}/{}", dir, name);
            if (is_executable_file(cand)) return cand;
        }
        // The last entry has no colon after it: substr has already taken the whole rest, and npos
        // + 1 would wrap to 0 and loop forever.
        if (colon == std::string_view::npos) break;
        path_list.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// The static is initialised once, even with several threads calling. A failed search is kept as
// well, so an ffmpeg installed later is found only after a restart.
const std::optional<std::string>& ffmpeg_program() {
    static const std::optional<std::string> program = [] {
        if (auto p = find_program("/usr/bin/ffmpeg", "")) return p;
        const char* path = std::getenv("PATH");
        return find_program("ffmpeg", path ? path : "");
    }();
    return program;
}

// --- child process ---

std::expected<std::shared_ptr<ChildProcess>, std::string> ChildProcess::spawn(const std::string& program,
                                                                              const std::vector<std::string>& args) {
    // Close-on-exec keeps these descriptors out of the child; dup2 clears the flag on its copies
    // at 0 and 1. A child that inherited the write end of its own input would never see end of
    // file.
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return std::unexpected(std::string(std::strerror(e)));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    // The pointers borrow from `program` and `args`, which outlive the spawn call; the list must
    // end in a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Returns the error number instead of setting errno. The program is taken as a path, with no
    // PATH search, and the child gets this process's environment and standard error.
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    // The child's ends are closed here on success and failure alike. If the parent kept the write
    // end of the output pipe, reads would never reach end of stream.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return std::unexpected(std::string(std::strerror(rc)));
    }
    auto c = std::shared_ptr<ChildProcess>(new ChildProcess());
    c->pid_ = pid;
    c->in_fd_ = in_pipe[1];
    c->out_fd_ = out_pipe[0];
    return c;
}

// Both pipes close before the wait, so a child blocked on reading or writing is released. Nothing
// kills it: the destructor blocks until the child exits.
ChildProcess::~ChildProcess() {
    close_stdin();
    close_stdout();
    wait();
}

// Loops over partial writes and blocks while the pipe is full. False means the input was closed or
// the child stopped reading, and part of the data may already have gone out.
bool ChildProcess::write_all(const uint8_t* data, size_t len) {
    int fd = in_fd_.load();
    while (fd >= 0 && len > 0) {
        // MSG_NOSIGNAL does not apply to pipes; a closed reader must not kill the program.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        ssize_t n = ::write(fd, data, len);
        // Kept before the signal calls below, which can change errno.
        int e = errno;
        if (n < 0 && e == EPIPE) {
            const timespec zero{0, 0};
            // The failed write left a SIGPIPE pending on this thread. It is taken off with a zero
            // timeout, or restoring the mask would deliver it and by default end the process.
            sigtimedwait(&block, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (n < 0) {
            if (e == EINTR) continue;
            return false;
        }
        data += n;
        len -= size_t(n);
    }
    return fd >= 0;
}

long ChildProcess::read_some(uint8_t* data, size_t len) {
    int fd = out_fd_.load();
    if (fd < 0) return -1;
    for (;;) {
        ssize_t n = ::read(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// False also when the stream ends partway; the bytes read so far are then already in `data`.
bool ChildProcess::read_exact(uint8_t* data, size_t len) {
    while (len > 0) {
        long n = read_some(data, len);
        if (n <= 0) return false;
        data += n;
        len -= size_t(n);
    }
    return true;
}

void ChildProcess::close_stdin() {
    // The exchange hands the descriptor to one caller only, so repeated or concurrent calls cannot
    // close a number that has since been reused.
    int fd = in_fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void ChildProcess::close_stdout() {
    int fd = out_fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// Gives the raw waitpid status, not the exit code. Later calls return the stored value, as the
// system may give a reaped pid to another process.
int ChildProcess::wait() {
    std::lock_guard l(wait_mutex_);
    if (reaped_ || pid_ <= 0) return status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = st;
    return st;
}

// --- external encoder ---

std::optional<EncodePipeline> start_ffmpeg_encode_pipeline(const SendTarget& target, uint32_t src_w, uint32_t src_h,
                                                           std::string pixel_format, uint32_t enc_w, uint32_t enc_h,
                                                           uint32_t fps) {
    // Zero would divide by zero in the nominal duration below.
    fps = std::max<uint32_t>(fps, 1);
    const bool hw = external_hw_encoder();
    const auto args = ffmpeg_encoder_args(pixel_format, src_w, src_h, enc_w, enc_h, fps, hw);
    log::info(kEncodeTarget, "encode pipeline encoder={}", hw ? "h264_amf (GPU)" : "libx264 (SW)");
    const auto& program = ffmpeg_program();
    auto child = program ? ChildProcess::spawn(*program, args)
                         : std::expected<std::shared_ptr<ChildProcess>, std::string>(std::unexpected("ffmpeg not found"));
    if (!child) {
        log::error(kEncodeTarget, "ffmpeg 起動失敗（PATH に ffmpeg があるか確認・送信無効） e={}", child.error());
        return std::nullopt;
    }
    auto proc = *child;
    auto [pipeline, frames] = make_frame_mailbox();
    auto [au_tx, au_rx] = SampleChannel::create();
    // The writer hands each frame's duration to the reader, which stamps the units in order.
    auto [dur_tx, dur_rx] = base::make_channel<Nanos>();
    auto frames_box = std::make_shared<FrameReceiver>(std::move(frames));
    auto writer = base::spawn_thread("encode-feed", [proc, frames_box, dur_tx = std::move(dur_tx), fps]() mutable {
        std::optional<SteadyTime> last;
        while (auto f = frames_box->recv()) {
            // Queued before the bytes are written, so the duration is there by the time the unit
            // comes out.
            dur_tx.send(sample_duration(last, f->at, fps));
            last = f->at;
            const auto bytes = f->view();
            if (!proc->write_all(bytes.data(), bytes.size())) break;
            // The next frame is read into this one's bytes instead of freshly zeroed pages.
            frames_box->recycle(std::move(f->bytes));
        }
        // Dropping the receiver tells the publisher that the encoder side has ended; closing the
        // input then lets the child flush and exit.
        frames_box.reset();
        proc->close_stdin();
    });
    auto dur_box = std::make_shared<base::Channel<Nanos>::Receiver>(std::move(dur_rx));
    auto reader = base::spawn_thread("encode-read", [proc, au_tx = std::move(au_tx), dur_box, fps]() mutable {
        encode::AnnexbSplitter splitter;
        std::vector<uint8_t> buf(65536);
        // At 30 fps, 33333333 ns; used when no duration is queued.
        const Nanos nominal{1'000'000'000 / fps};
        bool open = true;
        while (open) {
            long n = proc->read_some(buf.data(), buf.size());
            if (n <= 0) break;
            // A read can end in the middle of a unit or hold several, so one splitter lives across
            // all reads.
            for (auto& unit : splitter.push(std::span<const uint8_t>(buf.data(), size_t(n)))) {
                auto d = dur_box->try_recv().value_or(nominal);
                if (!au_tx.send({AccessUnit(std::move(unit)), d})) {
                    open = false;
                    break;
                }
            }
        }
        // Closed before the wait: a child stuck writing to a full pipe would otherwise never exit,
        // and the wait would hang.
        proc->close_stdout();
        proc->wait();
    });
    if (writer) writer->detach();
    if (reader) reader->detach();
    if (!writer || !reader) {
        log::error(kEncodeTarget, "ffmpeg 起動失敗（PATH に ffmpeg があるか確認・送信無効） e={}",
                   !writer ? writer.error() : reader.error());
        return std::nullopt;
    }
    spawn_forwarder(target, std::move(au_rx), fps, "publish 進行中");
    // The explicit move is needed because a structured binding is not moved implicitly on return
    // and the pipeline cannot be copied.
    return std::move(pipeline);
}

}  // namespace mirun::app::net
