/*
 * Each helper class ties a resource to an object's lifetime: its destructor removes the folder,
 * ends the child process or joins the server thread. Constructors return when the resource is
 * ready for use, so a test can read base() and connect at once, and they throw when setup fails.
 * The code relies on POSIX calls and on /proc.
 */
#pragma once
// Test helpers: temporary folders, a test certificate, the room service as a child process and a
// tiny loopback HTTP listener. Header only; included by the signalling tests and benchmarks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mirun::signal::testing {

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X's in place with a unique suffix, so it needs a writable
        // string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "mirun-signal-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        // With an error code, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A self-signed certificate for localhost and 127.0.0.1 that doubles as its own CA.
struct TestCert {
    std::filesystem::path cert, key;
};
// Runs the openssl command line tool, which must be on the PATH. The key is written without a
// passphrase and the certificate lasts two days, so make it anew for a run rather than keep it.
inline TestCert make_test_cert(const std::filesystem::path& dir) {
    TestCert c{dir / "cert.pem", dir / "key.pem"};
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost"
                      " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                      c.key.string() + "' -out '" + c.cert.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
    return c;
}

// The environment variable wins; otherwise it is the folder of the running test program, where the
// service binary is then expected.
inline std::filesystem::path build_dir() {
    if (const char* d = std::getenv("MIRUN_TEST_BUILD_DIR")) return d;
    return std::filesystem::canonical("/proc/self/exe").parent_path();
}

// The local room service on a port of its own choosing; stopped (by its pid) when this goes.
class RoomServiceProcess {
public:
    // Blocks until the child has printed its first line, which must be "listening on " and the
    // base URL. That line is how the test learns the port.
    explicit RoomServiceProcess(std::vector<std::string> args, std::filesystem::path binary = build_dir() / "mirun-room-service") {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            std::string bin = binary.string();
            argv.push_back(bin.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stream buffers
            // copied from the parent, which then reads an empty line and throws.
            _exit(127);
        }
        // While the parent held this write end, the read below would never see end of file if the
        // child died early.
        close(out[1]);
        std::string line;
        char ch;
        while (read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
        // Kept open for the child's lifetime, as later output to a pipe without a reader would
        // raise SIGPIPE in the service.
        out_fd_ = out[0];
        const std::string prefix = "listening on ";
        if (!line.starts_with(prefix)) throw std::runtime_error("room service did not start: " + line);
        base_ = line.substr(prefix.size());
    }
    ~RoomServiceProcess() {
        stop();
        if (out_fd_ >= 0) close(out_fd_);
    }
    // Ends the service as an operator would (SIGTERM) and returns its wait status; -1 once stopped.
    int stop() {
        // Makes a second stop() harmless, including the destructor's. It also keeps -1 away from
        // kill, where it means every process the user may signal.
        if (pid_ <= 0) return -1;
        kill(pid_, SIGTERM);
        int status = 0;
        // Blocks until the child has exited, and reaps it so that no zombie stays behind.
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    // "http://127.0.0.1:PORT" or "https://..."
    const std::string& base() const { return base_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string base_;
};

// Answers every request with one canned reply, optionally late, and records what it got.
class MiniHttpServer {
public:
    struct Request {
        std::string head;  // request line and headers
        std::string body;
    };
    MiniHttpServer(int status, std::string body, std::chrono::milliseconds delay = {})
        : status_(status), body_(std::move(body)), delay_(delay) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0)
            throw std::runtime_error("listen failed");
        socklen_t len = sizeof a;
        // The port was left at 0 for the kernel to choose, so the chosen one is read back here.
        // The socket already listens, so a client may connect before the thread reaches accept.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~MiniHttpServer() {
        stop_ = true;
        // Wakes an accept that is blocking in the thread; without it the join could wait forever.
        // A reply still in its delay is finished first.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Request> requests() {
        std::lock_guard l(mutex_);
        return requests_;
    }
    // Waits (bounded) until n requests have arrived.
    bool wait_for(size_t n, std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        // Polls every 10 ms. A timeout of zero returns false without looking.
        while (std::chrono::steady_clock::now() < end) {
            if (requests().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    // Serves one connection at a time, so the delay of one reply also holds up the clients behind
    // it.
    void loop() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string data;
            char buf[4096];
            // npos stands for "length not known yet" and keeps the loop reading. With the blank
            // line found at offset 100 and a Content-Length of 5, need becomes 100 + 4 + 5 = 109.
            size_t need = std::string::npos;
            while (data.size() < need) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                data.append(buf, static_cast<size_t>(n));
                auto end = data.find("\r\n\r\n");
                if (end != std::string::npos && need == std::string::npos) {
                    size_t length = 0;
                    auto cl = data.find("Content-Length: ");
                    // A match past the headers is body text and doesn't count. The 16 skips the
                    // header name, colon and space; without the header, spelled just so, the body
                    // is taken as empty.
                    if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
                    need = end + 4 + length;
                }
            }
            auto end = data.find("\r\n\r\n");
            {
                std::lock_guard l(mutex_);
                // Recorded before the delay, so wait_for can see a request whose reply is still
                // held back. If the peer stopped before the blank line, all it sent becomes the
                // head.
                requests_.push_back({data.substr(0, end), end == std::string::npos ? "" : data.substr(end + 4)});
            }
            if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
            std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            // A client that has given up causes an error here instead of a SIGPIPE that would end
            // the test program.
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    int status_;
    std::string body_;
    std::chrono::milliseconds delay_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace mirun::signal::testing
