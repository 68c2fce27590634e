#include "app/diag/redaction.hpp"

#include "app/config/config.hpp"

namespace mirun::app {

std::string redact_secrets(std::string_view text) {
    std::string out(text);
    if (auto hook = config::discord_webhook(); hook && !hook->empty()) {
        for (size_t p; (p = out.find(*hook)) != std::string::npos;) out.replace(p, hook->size(), "[redacted]");
    }
    // scheme://user:password@host -> scheme://[redacted]@host
    for (size_t from = 0; (from = out.find("://", from)) != std::string::npos;) {
        size_t start = from + 3;
        size_t end = out.find_first_of("/?# \t\r\n\"'", start);
        if (end == std::string::npos) end = out.size();
        size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start && at < end) {
            out.replace(start, at - start, "[redacted]");
            end = start + 10 + (end - at);
        }
        from = end;
    }
    // Webhook tokens: .../api/webhooks/<id>/<token>
    for (size_t p = 0; (p = out.find("/api/webhooks/", p)) != std::string::npos;) {
        size_t id_end = out.find('/', p + 14);
        if (id_end == std::string::npos) break;
        size_t tok_end = out.find_first_of("/?# \t\r\n\"'", id_end + 1);
        if (tok_end == std::string::npos) tok_end = out.size();
        out.replace(id_end + 1, tok_end - id_end - 1, "[redacted]");
        p = id_end;
    }
    return out;
}

}  // namespace mirun::app
