#include "app/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "app/arrangement/mode_b.hpp"
#include "app/layers/canvas.hpp"
#include "app/commands/commands.hpp"
#include "app/compose/compositor.hpp"
#include "app/config/config.hpp"
#include "app/diag/anomaly.hpp"
#include "app/diag/crash.hpp"
#include "app/diag/sampler.hpp"
#include "app/layout/announce.hpp"
#include "app/layout/app_messages.hpp"
#include "app/layout/authority.hpp"
#include "app/layout/layout_memory.hpp"
#include "app/layout/placement.hpp"
#include "app/layout/restore.hpp"
#include "app/room_bg/selection/room_bg.hpp"
#include "app/layout/share_mode.hpp"
#include "app/net/media/classify_gpu.hpp"
#include "app/net/media/local_send.hpp"
#include "app/net/media/receive.hpp"
#include "app/net/room/room_net.hpp"
#include "app/net/session/cmd.hpp"
#include "app/net/room/session_tasks.hpp"
#include "app/output/photo.hpp"
#include "app/output/preview.hpp"
#include "app/sources/camera_module.hpp"
#include "app/sources/capture_layers.hpp"
#include "app/store/badge_files.hpp"
#include "app/store/settings.hpp"
#include "app/state/appearance.hpp"
#include "app/state/state.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "capture/vcam_registration.hpp"
#include "encode/codec.hpp"
#include "platform/native_view/native_view.hpp"
#include "platform/registry/registry.hpp"
#include "platform/shared_memory/shared_memory.hpp"
#include "platform/shell/pages.hpp"
#include "platform/shell/shell.hpp"
#include "rtc/rtc.hpp"
#include "signal/icestats.hpp"
#include "ui/embedded_pages.hpp"

namespace mirun::app {
namespace {

constexpr const char* kTarget = "mirun_app";
namespace shell = platform::shell;

[[noreturn]] void panic(const std::string& what) { throw std::runtime_error(what); }

// Runs on the main thread when the user closes the window, each step to completion.
void on_close_requested(AppState& app) {
    // A photo being written would be lost when the process ends; waiting is bounded.
    if (!wait_for_photo_saves(std::chrono::seconds(5))) base::log::warn(kTarget, "photo: still saving at close");
    layout::remember_room_layout(*app.shared);
    send_hw_anomaly_log(app.shared->diag.session_log, true);
    if (uploads_declined().load()) signal::drain_ice_legs(*app.shared->session.ice_legs.lock());
    else signal::flush_ice_stats(app.shared->session.ice_legs, true);
}

// The shared layout hears of new layers, the own source and peers' direct messages through hooks,
// so that neither the network side nor the layout needs the other's wiring.
void wire_layout() {
    sources::set_camera_backend(sources::camera_backend());
    net::set_layer_added_hook([](SharedState& st, const std::string& name) {
        layout::on_layer_added(st, name);
        arrangement::on_b_layer_added(st);
    });
    net::set_local_send_hooks({layout::find_local_source_layer, layout::restore_own_layer_place});
    sources::set_layout_hooks({[](SharedState& st, const std::string& name) {
                                   layout::on_layer_added(st, name);
                                   arrangement::on_b_layer_added(st);
                               },
                               layout::find_local_source_layer, layout::restore_own_layer_place,
                               layout::send_entry_bg});
    net::set_app_message_handler([](SharedState& st, const std::string& peer, const nlohmann::json& value) {
        layout::handle_dc_app_message(st, peer, value);
    });
}

// The preview may be watched only by our own pages: the window's embedded scheme, or the browser
// shell's loopback address under either of its host names.
std::vector<std::string> own_page_origins(const shell::Shell& window) {
    std::vector<std::string> origins{"mirun://app"};
    const std::string page = window.page_address();
    std::string_view address = page;
    constexpr std::string_view kScheme = "http://";
    if (!address.starts_with(kScheme)) return origins;
    auto host_end = address.find('/', kScheme.size());
    std::string_view host = address.substr(kScheme.size(), host_end - kScheme.size());
    origins.push_back(fmt::format("http://{}", host));
    if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        auto port = host.substr(colon);
        for (std::string_view name : {"127.0.0.1", "localhost"}) origins.push_back(fmt::format("http://{}{}", name, port));
    }
    std::sort(origins.begin(), origins.end());
    origins.erase(std::unique(origins.begin(), origins.end()), origins.end());
    return origins;
}

void setup_hook(const std::shared_ptr<SharedState>& shared, const std::shared_ptr<PreviewHub>& hub,
                shell::Shell& window) {
    if (hub) hub->set_allowed_origins(own_page_origins(window));
    auto handle = window.native_handle();
    if (handle)
        shared->compose.main_window_handle.store(*handle);
    else
        base::log::warn(kTarget, "main hwnd: {}", handle.error());
}

// The window configuration and the embedded pages, built on a thread with an 8 MiB stack so the
// work never depends on how large the main thread's stack happens to be.
shell::ShellConfig build_context(std::shared_ptr<AppState> app, std::shared_ptr<PreviewHub> hub) {
    std::optional<shell::ShellConfig> config;
    auto builder = base::spawn_thread(
        "shell-context",
        [&config] {
            shell::ShellConfig c;
            c.window = shell::WindowConfig{};
            c.pages = shell::embedded_page_source(ui::embedded_pages());
            config = std::move(c);
        },
        8u << 20);
    if (!builder) panic("unable to create thread with 8MiB stack");
    builder->join();
    if (!config || !config->pages("index.html")) {
        std::fprintf(stderr, "error while building the shell context: the embedded pages are missing\n");
        platform::shm::release_held_objects();
        std::fflush(nullptr);
        std::_Exit(1);  // the network thread already runs: no static destruction under it
    }
    config->commands = [app](std::string_view name, std::string_view args, shell::Responder respond) {
        return commands::invoke_handler(*app, commands::command_table(), name, args, std::move(respond));
    };
    config->body_limit = [](std::string_view name) { return commands::command_body_limit(commands::command_table(), name); };
    config->setup = [shared = app->shared, hub](shell::Shell& window) { setup_hook(shared, hub, window); };
    config->on_close = [app] { on_close_requested(*app); };
    return std::move(*config);
}

// What runs of this program that were killed left behind: half-written saves and shared-memory
// objects that no live process holds any more.
void remove_leftovers() {
    std::vector<std::filesystem::path> folders{platform::registry::registry_file().parent_path()};
    if (auto dir = data_dir()) folders.push_back(*dir);
    for (const auto& dir : folders)
        if (size_t n = base::remove_stale_temp_files(dir))
            base::log::info(kTarget, "removed {} unfinished temporary files in {}", n, dir.string());
    if (size_t n = platform::shm::remove_orphaned_objects())
        base::log::info(kTarget, "removed {} shared-memory objects left by ended processes", n);
}

}  // namespace

std::shared_ptr<SharedState> bring_up_state() {
    base::log::init_from_env();
    remove_leftovers();
    const auto startup = config::read_startup_config();
    auto saved = load_appearance();
    init_canvas_size(saved ? saved->canvas : std::nullopt, startup.canvas);
    if (auto reg = capture::register_virtual_camera())
        base::log::info(kTarget, "仮想カメラ COM 登録 registered={}", *reg);
    else
        base::log::warn(kTarget, "仮想カメラ COM 登録をスキップ: {}", reg.error());
    auto shared = SharedState::create();
    if (saved) apply_saved_settings(*shared, *saved);
    if (auto badge = load_local_badge()) *shared->session.local_badge.lock() = std::move(*badge);
    room_bg::restore_room_bg(*shared);
    shared->session.encoder_bitrate_kbps = config::encoder_bitrate_kbps(startup, shared->session.publish_bitrate_kbps.snapshot());
    return shared;
}

int run(int, char**) {
    try {
        base::set_current_thread_name("main");
        platform::native_view::init_x_threads();
        install_crash_handlers();
        auto shared = bring_up_state();

        auto preview = start_preview_server();
        if (!preview) panic("preview ws server: " + preview.error());
        auto [preview_port, hub] = std::move(*preview);
        base::log::info(kTarget, "preview ws on 127.0.0.1:{}", preview_port);
        // The whole address only where the shell prints its own: the log leaves the machine with a report.
        std::printf("Mirun preview: ws://127.0.0.1:%u/%s/\n", unsigned(preview_port), hub->page_token().c_str());
        std::fflush(stdout);
        if (auto started = spawn_compositor(shared, hub, layout::fit_frame_to_source_aspect); !started) panic(started.error());
        spawn_diag_sampler(SamplerInputs{shared, &shared->compose.vcam, &shared->session.session_active, &shared->diag.session_log});

        wire_layout();
        auto [net_tx, net_rx] = base::make_channel<net::NetCommand>();
        if (auto started = net::spawn_net_thread(shared, std::move(net_rx), net::default_lobby_ports); !started) panic(started.error());

        // The stack's start-up and the codecs' would otherwise fall on the first join.
        if (auto prep = base::spawn_thread("rtc-prepare", [] { rtc::prepare_rtc_stack(); })) prep->detach();
        if (config::inproc_codec_enabled()) {
            auto prep = base::spawn_thread("codec-prepare", [] {
                const bool hw = config::hw_encoder_allowed();
                // A session whose hardware encoders fail classifies the machine's graphics, whose
                // first adapter scan starts the graphics library: that is done now too.
                if (!encode::prepare_codecs(hw) && hw) (void)net::classify_gpu();
            });
            if (prep) prep->detach();
        }

        auto app = std::make_shared<AppState>(AppState{shared, std::move(net_tx), preview_port, hub->page_token()});
        auto window = shell::make_shell(build_context(app, hub));
        if (auto ran = window->run(); !ran) panic("error while running the shell: " + ran.error());
        return 0;
    } catch (...) {
        base::report_panic(base::describe_current_exception());
        return 101;
    }
}

}  // namespace mirun::app
