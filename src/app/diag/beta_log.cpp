#include "app/diag/beta_log.hpp"

#include <fmt/format.h>

#include "app/diag/anomaly.hpp"
#include "app/diag/environment.hpp"
#include "app/diag/log_upload.hpp"
#include "app/diag/report.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::app {

void send_diag_log_thread(std::string log, std::string room) {
    send_session_log(report_service_base(), room, build_full_diag_report(log));
}

std::expected<void, std::string> send_beta_log(base::Locked<SessionLog>& session_log) {
    std::string room;
    std::optional<std::string> text;
    {
        auto log = session_log.lock();
        room = log->room;
        text = render_session_log(*log);
    }
    if (!text) return std::unexpected(std::string("送信するログがありません（未入室）"));
    uploads_declined().store(false);
    base::log::info("mirun_app::betalog", "セッションログ送信 ヘッダ: {}", fmt::join(env_info_lines(), " / "));
    auto t = base::spawn_thread("", [log = std::move(*text), room = std::move(room)]() mutable {
        send_diag_log_thread(std::move(log), std::move(room));
    });
    if (!t) return std::unexpected(t.error());
    t->detach();
    return {};
}

void decline_log_uploads() {
    uploads_declined().store(true);
    base::log::info("mirun_app::betalog", "ログ送信は断られました（以後は自動送信しません）");
}

}  // namespace mirun::app
