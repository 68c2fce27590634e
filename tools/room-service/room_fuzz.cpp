// Room rules under arbitrary traffic: members joining, leaving and sending any text. The input is
// a list of steps separated by NUL bytes; each step's first byte picks the member and the action,
// the rest is the text a member sends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "room.hpp"
#include "service_log.hpp"

namespace {

using namespace mirun::room_service;

class FuzzMember : public Member {
public:
    using Member::Member;
    void send(Text text) override { bytes += text->size(); }
    // Runs the reason through printable as well, so the escaping meets the hub's own texts.
    void close(uint16_t, std::string reason) override { (void)printable(reason); }
    size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = mirun::base::log::set_filter("off");
    (void)quiet;
    static const char* const kUsers[] = {"aaaa0001", "bbbb0002", "cccc0003", "dddd0004"};
    static const char* const kVids[] = {"", "v1", "v2"};
    static const char* const kRooms[] = {"ROOM22", "ABC234"};
    int64_t now = 1'700'000'000'000;
    // The clock reads now by reference, so each step's advance reaches the hub's time rules.
    Hub hub([&now] { return now; });
    // Keeps each member alive with its room. A close does not take one out, so a later step can
    // still send or leave with a member the hub has closed.
    std::vector<std::pair<std::string, std::shared_ptr<FuzzMember>>> joined;

    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        std::string_view step = rest.substr(0, nul);
        // With no NUL left this step is the last: npos + 1 wraps to 0, which would run the same
        // step for ever.
        rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
        if (step.empty()) continue;
        auto op = static_cast<unsigned char>(step[0]);
        std::string_view text = step.substr(1);
        (void)printable(text);
        // The low three bits move time on by 0 to 7 seconds before the action, never backwards.
        now += (op & 7) * 1000;
        // The top two bits pick the action: 0 joins, 1 leaves, 2 and 3 both send.
        switch (op >> 6) {
            case 0: {
                // Byte 13, for example, adds 5 seconds and joins ABC234 as cccc0003 with vid v1
                // (13 % 3 = 1).
                std::string room = kRooms[(op >> 3) & 1];
                auto m = std::make_shared<FuzzMember>(kUsers[(op >> 1) & 3], kVids[op % 3]);
                (void)hub.user_id_in_use(room, m->user_id(), m->vid());
                hub.join(room, m);
                joined.emplace_back(room, m);
                break;
            }
            case 1:
                if (!joined.empty()) {
                    auto i = op % joined.size();
                    hub.leave(joined[i].first, joined[i].second.get());
                    joined.erase(joined.begin() + static_cast<std::ptrdiff_t>(i));
                }
                break;
            default:
                if (!joined.empty()) {
                    auto& [room, m] = joined[op % joined.size()];
                    hub.message(room, m, text);
                }
                break;
        }
    }
    return 0;
}
