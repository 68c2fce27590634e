#pragma once
// The desktop shell: one window showing the embedded pages, and the command bridge through which
// the pages reach the program. Two back ends: a GTK + WebKitGTK window, and a loopback HTTP server
// for a browser when there is no display.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirun::platform::shell {

struct WindowConfig {
    std::string label = "main";
    std::string title = "Mirun";
    std::string start_page = "index.html";
    int width = 1480;
    int height = 900;
    int min_width = 1024;
    int min_height = 720;
};

// A page's bytes and MIME type; the page source answers nothing for an unknown path.
struct PageBody {
    std::string bytes;
    std::string mime;
};
using PageSource = std::function<std::optional<PageBody>(std::string_view path)>;

// How a command call ended: a JSON result text, or an error text for the page.
struct CommandReply {
    bool ok = true;
    std::string text;
    static CommandReply result(std::string json) { return {true, std::move(json)}; }
    static CommandReply error(std::string message) { return {false, std::move(message)}; }
};
// The largest arguments text an ordinary command call may carry. Commands that carry pictures name
// their own, larger limit (a 4096 × 4096 picture is about 90 MB of Base64). Larger calls are
// refused unread.
inline constexpr std::size_t kMaxCommandBodyBytes = 16u << 20;
// The largest arguments text the named command accepts; kMaxCommandBodyBytes for most.
using CommandBodyLimit = std::function<std::size_t(std::string_view name)>;

// Answers one call exactly once, from any thread.
using Responder = std::function<void(CommandReply)>;
// Given the command name and the arguments as JSON text; returns false, without answering, for a
// name it does not know (the shell then refuses the call itself).
using CommandHandler = std::function<bool(std::string_view name, std::string_view args_json, Responder)>;

class Shell;
using SetupHook = std::function<void(Shell&)>;
// Runs on the main thread when the user asks to close the window; the window closes afterwards.
using CloseHandler = std::function<void()>;

struct ShellConfig {
    WindowConfig window;
    PageSource pages;
    CommandHandler commands;
    CommandBodyLimit body_limit;  // unset: kMaxCommandBodyBytes for every command
    SetupHook setup;
    CloseHandler on_close;
};

class Shell {
public:
    virtual ~Shell() = default;
    // Creates the window and runs the event loop on the calling thread until it closes.
    virtual std::expected<void, std::string> run() = 0;
    // The native window handle (an X11 window id here), once the window exists.
    virtual std::expected<std::uint64_t, std::string> native_handle() = 0;
    // Asks the event loop to end as if the window had been closed (close handler included).
    // Safe from any thread.
    virtual void request_close() = 0;
    // The address a browser opens (the browser shell, once listening); empty for the window.
    virtual std::string page_address() const { return {}; }
};

std::unique_ptr<Shell> make_webkit_shell(ShellConfig config);
std::unique_ptr<Shell> make_browser_shell(ShellConfig config);

// How large the arguments of a call to `name` may be under `config`.
std::size_t command_body_limit(const ShellConfig& config, std::string_view name);

// The browser shell when MIRUN_SHELL is "browser" or DISPLAY is unset, else the window.
bool browser_shell_wanted();
std::unique_ptr<Shell> make_shell(ShellConfig config);

// Whether a URI is one of the window's own embedded pages (mirun://app/...): the only pages the
// window may show and the only ones whose bridge calls it answers.
bool is_own_page_uri(std::string_view uri);

// The MIME type served for a page path, by its extension.
std::string mime_type_for(std::string_view path);

}  // namespace mirun::platform::shell
