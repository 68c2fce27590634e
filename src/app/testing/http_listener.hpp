/*
 * One background thread accepts connections and handles them one after another, so a slow client
 * holds up the next. Each complete request is answered first and then stored under the mutex, and
 * wait_for sleeps on the condition variable until enough are stored. SilentListener shares the
 * socket setup but has no thread.
 */
#pragma once
// A loopback HTTP listener for tests: records each request's path and body and answers with a
// fixed status and body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirun::app::testing {

// A listening socket on a system-chosen loopback port.
inline int listen_on_loopback(int backlog, uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    // The zeroed address asks for port 0, so the port the system picked must be read back, and it
    // arrives in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A listener that takes connections and never answers, like a service that hangs.
class SilentListener {
public:
    // Nothing calls accept, yet the system completes connections up to the backlog, so a client
    // connects and then waits for an answer.
    SilentListener() {
        fd_ = listen_on_loopback(4, port_);
    }
    ~SilentListener() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class HttpListener {
public:
    struct Request {
        std::string path;
        std::string body;
    };

    explicit HttpListener(int status = 200, std::string body = "") : status_(status), body_(std::move(body)) {
        fd_ = listen_on_loopback(16, port_);
        // The thread starts last because serve reads fd_, which must be set by then.
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpListener() {
        // The flag is set before the join and the socket closed after it, so the thread never
        // polls a closed descriptor. An idle thread notices within about 100 ms; one waiting for a
        // client's data can take 5 s.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Waits until at least n requests arrived (or the time-out passed) and returns them all.
    std::vector<Request> wait_for(size_t n, std::chrono::seconds timeout = std::chrono::seconds(30)) {
        std::unique_lock l(mutex_);
        cv_.wait_for(l, timeout, [&] { return requests_.size() >= n; });
        // Returns a copy taken under the lock; after a time-out it may hold fewer than n requests.
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            handle(c);
            ::close(c);
        }
    }
    // Reads until the headers and the announced body are in. A client that closes early or sends
    // nothing for 5 s gets no answer and leaves no record.
    void handle(int c) {
        std::string data;
        char buf[4096];
        size_t header_end = std::string::npos, want = 0;
        while (true) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, static_cast<size_t>(n));
            if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
                auto cl = data.find("Content-Length:");
                if (cl == std::string::npos) cl = data.find("content-length:");
                // 15 is the length of "Content-Length:", and stoul skips the space after it.
                // Without the header the body counts as empty.
                want = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 15));
            }
            // The 4 is the blank-line separator: with headers ending at 100 and a 20-byte body,
            // 124 bytes are needed.
            if (header_end != std::string::npos && data.size() >= header_end + 4 + want) break;
        }
        Request r;
        // For "POST /x HTTP/1.1" the spaces are at 4 and 7, which gives the path "/x".
        auto sp1 = data.find(' '), sp2 = data.find(' ', sp1 + 1);
        r.path = data.substr(sp1 + 1, sp2 - sp1 - 1);
        r.body = data.substr(header_end + 4, want);
        std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " + std::to_string(body_.size()) +
                            "\r\nConnection: close\r\n\r\n" + body_;
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        {
            // The reply is already sent here, so a client may have its answer before the request
            // is listed; tests have to go through wait_for.
            std::lock_guard l(mutex_);
            requests_.push_back(std::move(r));
        }
        cv_.notify_all();
    }

    int status_;
    std::string body_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace mirun::app::testing
