#pragma once
// For tests that open windows: an X server of the test program's own (Xvfb on a display number it
// picks itself), started at the first call and ended with the program. Such a test needs no
// wrapper to run it and never lands on the desktop of whoever runs it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <string>

#include <gtest/gtest.h>

#include "base/env_test_support.hpp"

// Xlib's own header defines names (None, Bool, Status) that clash with the tests' code.
extern "C" {
struct _XDisplay;
int (*XSetIOErrorHandler(int (*handler)(_XDisplay*)))(_XDisplay*);
}

namespace mirun::platform::system::testing {

class TestXServer {
public:
    // Points DISPLAY at the program's own server; the text says why it could not start.
    static std::expected<std::string, std::string> display() {
        static TestXServer server;
        if (server.display_.empty()) return std::unexpected(server.error_);
        base::env::set_value("DISPLAY", server.display_);
        return server.display_;
    }

    TestXServer(const TestXServer&) = delete;
    TestXServer& operator=(const TestXServer&) = delete;

private:
    TestXServer() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            error_ = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Ends with the test program, however that ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(1);
            // The server writes its display number to descriptor 3, which must survive the exec.
            if (fds[1] == 3) ::fcntl(3, F_SETFD, 0);
            else ::dup2(fds[1], 3);
            const int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0) ::dup2(devnull, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            error_ = std::string("fork: ") + std::strerror(errno);
            ::close(fds[0]);
            return;
        }
        // The number comes once the server accepts connections; end of file means it ended.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) {
            error_ = "Xvfb did not start (is it installed?)";
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return;
        }
        display_ = ":" + number;
    }
    ~TestXServer() {
        if (pid_ <= 0) return;
        // A connection the code under test still holds at exit loses its server here, and Xlib
        // would end the program as failed whatever the tests said: let the tests' verdict stand.
        XSetIOErrorHandler(+[](_XDisplay*) -> int { ::_exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1); });
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

}  // namespace mirun::platform::system::testing
