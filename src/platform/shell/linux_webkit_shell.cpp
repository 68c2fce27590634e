// The window: GTK 3 with a WebKitGTK view. Pages come from the custom scheme mirun://app/, and the
// bridge is a script message handler that replies. Only pages of that scheme may call it, and the
// view never navigates anywhere else.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>


#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/shell/shell.hpp"

namespace mirun::platform::shell {
namespace {

constexpr std::string_view kLog = "mirun_platform::shell";
constexpr const char* kScheme = "mirun";
constexpr std::string_view kOrigin = "mirun://app/";

// The null test comes first because WebKit can report no address, and a string_view built from a
// null pointer is undefined behaviour.
bool own_page(const char* uri) { return uri != nullptr && is_own_page_uri(uri); }

// The callbacks are static functions that get the shell back through their user-data pointer, so
// the object must stay alive and in place while the loop runs. Page requests enter through
// serve_page and bridge calls through on_message, whose answers return by way of reply_later and
// finish_reply. GTK and WebKit are touched on the main loop; request_close and reply_later are the
// ways in from other threads.
class WebKitShell final : public Shell {
public:
    explicit WebKitShell(ShellConfig config) : config_(std::move(config)) {}

    std::expected<void, std::string> run() override {
        // The checking form of init reports failure instead of ending the process, so a missing
        // display becomes an ordinary error for the caller.
        if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
        // WebKit's check for its DMA-BUF renderer initialises Mesa's surfaceless EGL display and
        // then terminates it: the very display the GPU compositor draws on, whose every later draw
        // would then do nothing. A user's own setting stays.
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
        auto* context = webkit_web_context_new();
        webkit_web_context_register_uri_scheme(context, kScheme, &WebKitShell::serve_page, this, nullptr);
        auto* security = webkit_web_context_get_security_manager(context);
        // Without these two registrations WebKit would treat the custom scheme as an insecure
        // origin and keep it out of cross-origin requests.
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

        auto* content = webkit_user_content_manager_new();
        // The name appears twice and must match: here it creates
        // window.webkit.messageHandlers.bridge in the page, and below it is the detail that
        // selects the signal.
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "bridge", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::bridge", G_CALLBACK(&WebKitShell::on_message),
                         this);

        // Both properties can be set only at construction, hence g_object_new with the context and
        // content manager already configured. The view takes its own references, so the local ones
        // are dropped below.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, nullptr));
        g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitShell::on_decide_policy), this);
        g_object_unref(content);
        g_object_unref(context);

        const auto& w = config_.window;
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
        gtk_window_set_role(GTK_WINDOW(window_), w.label.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
        GdkGeometry hints{};
        hints.min_width = w.min_width;
        hints.min_height = w.min_height;
        // The mask makes GTK read only the two minimum fields; the zeros left in the rest of the
        // struct are ignored.
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        g_signal_connect(window_, "delete-event", G_CALLBACK(&WebKitShell::on_delete), this);
        // Destroying the window is what ends gtk_main, and so lets run() return, whichever way the
        // close began.
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

        std::string start = std::string(kOrigin) + w.start_page;
        webkit_web_view_load_uri(view_, start.c_str());
        gtk_widget_show_all(window_);
        // A termination request closes the window the way the user would, close steps included.
        auto on_signal = +[](gpointer self) -> gboolean {
            static_cast<WebKitShell*>(self)->request_close();
            // Keeps the source installed, so a later signal is still caught rather than getting
            // its default action. GLib calls this from the main loop, not in signal context, so
            // ordinary code is allowed here.
            return G_SOURCE_CONTINUE;
        };
        g_unix_signal_add(SIGINT, on_signal, this);
        g_unix_signal_add(SIGTERM, on_signal, this);
        // Runs after the window is shown, so the hook can already ask native_handle() for the X11
        // id, and before the loop starts, so a slow hook delays the first page.
        if (config_.setup) config_.setup(*this);
        gtk_main();
        return {};
    }

    std::expected<std::uint64_t, std::string> native_handle() override {
        if (window_ == nullptr) return std::unexpected("the window does not exist");
        GdkWindow* gdk = gtk_widget_get_window(window_);
        if (gdk == nullptr) return std::unexpected("the window is not realised");
        // GDK may be running on another backend such as Wayland, where the window has no XID and
        // the cast below would be invalid.
        if (!GDK_IS_X11_WINDOW(gdk)) return std::unexpected("not an X11 window");
        return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gdk));
    }

    void request_close() override {
        // Only queues the work: g_idle_add may be called from any thread, and the callback then
        // runs on the main loop, where GTK may be used.
        g_idle_add(
            +[](gpointer self) -> gboolean {
                auto* shell = static_cast<WebKitShell*>(self);
                // gtk_widget_destroy emits no delete-event, so on_delete is called by hand to run
                // the close handler first.
                if (shell->window_ != nullptr && !on_delete(shell->window_, nullptr, shell)) {
                    // The field is cleared before the window is destroyed, so a second queued
                    // request finds null and neither runs the close handler again nor destroys
                    // twice.
                    GtkWidget* window = std::exchange(shell->window_, nullptr);
                    gtk_widget_destroy(window);
                }
                return G_SOURCE_REMOVE;
            },
            this);
    }

private:
    static void serve_page(WebKitURISchemeRequest* request, gpointer self_ptr) {
        auto* self = static_cast<WebKitShell*>(self_ptr);
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<PageBody> page;
        if (uri.starts_with(kOrigin) && self->config_.pages) {
            std::string_view path = uri.substr(kOrigin.size());
            if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
            page = self->config_.pages(path);
        }
        // A foreign address, an unset page source and an unknown path all end here. The request
        // must be finished in either case, or the page would wait for it.
        if (!page) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // g_bytes_new copies the data, so WebKit can go on reading the stream after the local page
        // is gone. The request holds its own reference to the stream, which is why both are
        // released here.
        auto* bytes = g_bytes_new(page->bytes.data(), page->bytes.size());
        auto* stream = g_memory_input_stream_new_from_bytes(bytes);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->bytes.size()), page->mime.c_str());
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        // Must come before the cast below: a response decision is not a navigation decision. FALSE
        // leaves it to WebKit's default handling.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A new window is refused even for an address of our own, since the shell has just the one
        // view. TRUE tells WebKit that the decision has been made here.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !own_page(uri)) {
            base::log::warn(kLog, "navigation refused: {}", uri ? uri : "");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
        auto* self = static_cast<WebKitShell*>(self_ptr);
        // Runs while the window still exists. The FALSE below lets GTK go on to destroy it when
        // this is called for a delete-event; request_close reads the same value as permission to
        // destroy.
        if (self->config_.on_close) self->config_.on_close();
        return FALSE;
    }

    // Carries one answer to the main loop. It owns one reference to the reply and one to the
    // context, taken in reply_later and released in finish_reply.
    struct PendingReply {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        CommandReply answer;
    };

    static gboolean finish_reply(gpointer data) {
        auto* pending = static_cast<PendingReply*>(data);
        if (pending->answer.ok) {
            // The result travels as its JSON text: the reply channel would otherwise rebuild
            // objects without their key order. bridge.js parses it.
            JSCValue* value = jsc_value_new_string(pending->context, pending->answer.text.c_str());
            webkit_script_message_reply_return_value(pending->reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(pending->reply, pending->answer.text.c_str());
        }
        webkit_script_message_reply_unref(pending->reply);
        g_object_unref(pending->context);
        delete pending;
        // The source must not run again, because pending has just been deleted.
        return G_SOURCE_REMOVE;
    }

    static void reply_later(WebKitScriptMessageReply* reply, JSCContext* context, CommandReply answer) {
        // The references are taken before the hand-over, so the caller may drop its own at once.
        // After the invoke, pending belongs to finish_reply and must not be touched: on the thread
        // that owns the main context it runs right away, before this function returns.
        auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                         JSC_CONTEXT(g_object_ref(context)), std::move(answer)};
        // Replies must be made on the main loop; a command may answer from another thread.
        g_main_context_invoke(nullptr, &WebKitShell::finish_reply, pending);
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self_ptr) {
        auto* self = static_cast<WebKitShell*>(self_ptr);
        JSCContext* context = jsc_value_get_context(message);
        // Every page of ours is on the embedded scheme; anything else never gets an answer.
        if (!own_page(webkit_web_view_get_uri(self->view_))) {
            webkit_script_message_reply_return_error_message(reply, "bridge refused for this page");
            return TRUE;
        }
        // "{}" stands when the message is not an object, has no args or has args that give no
        // JSON, so the handler still receives valid JSON text. The command stays empty unless cmd
        // is a string.
        std::string command, args = "{}";
        if (jsc_value_is_object(message)) {
            JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
            if (jsc_value_is_string(cmd)) {
                char* s = jsc_value_to_string(cmd);
                command = s;
                g_free(s);
            }
            g_object_unref(cmd);
            JSCValue* a = jsc_value_object_get_property(message, "args");
            if (!jsc_value_is_undefined(a)) {
                char* json = jsc_value_to_json(a, 0);
                if (json != nullptr) {
                    args = json;
                    g_free(json);
                }
            }
            g_object_unref(a);
        }
        // Checked once the name is known, because the limit depends on the command. The size is
        // that of the JSON text in bytes, quotes and field names included, so a limit needs room
        // beyond its payload.
        if (args.size() > command_body_limit(self->config_, command)) {
            webkit_script_message_reply_return_error_message(reply, "request body too large");
            return TRUE;
        }
        // The command may answer long after this callback has returned, so the responder keeps its
        // own references. They sit in shared pointers because std::function copies its callable,
        // and all copies then share one reference that is released with the last.
        auto shared_reply = std::shared_ptr<WebKitScriptMessageReply>(
            webkit_script_message_reply_ref(reply), &webkit_script_message_reply_unref);
        auto shared_context = std::shared_ptr<JSCContext>(JSC_CONTEXT(g_object_ref(context)), &g_object_unref);
        Responder responder = [shared_reply, shared_context](CommandReply answer) {
            reply_later(shared_reply.get(), shared_context.get(), std::move(answer));
        };
        // The handler may call the responder before it returns. When it returns false it must not
        // have answered, since the error below is then the one reply to this call.
        bool handled = self->config_.commands && self->config_.commands(command, args, responder);
        if (!handled) {
            webkit_script_message_reply_return_error_message(reply, fmt::format("command {} not found", base::echo_prefix(command)).c_str());
        }
        return TRUE;
    }

    ShellConfig config_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

}  // namespace

std::unique_ptr<Shell> make_webkit_shell(ShellConfig config) {
    return std::make_unique<WebKitShell>(std::move(config));
}

}  // namespace mirun::platform::shell
