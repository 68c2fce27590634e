/*
 * Picks the next host and shortens ids for display, using nothing but the arguments, so clients
 * that pass the same ids and exclusion reach the same host.
 */
#include <algorithm>

#include "app/net/room/election.hpp"

namespace mirun::app::net {

std::optional<std::string> pick_next_host(std::vector<std::string> ids, std::string_view exclude) {
    std::erase_if(ids, [&](const std::string& id) { return id.empty() || id == exclude; });
    if (ids.empty()) return std::nullopt;
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp).
    return *std::min_element(ids.begin(), ids.end());
}

std::string timeline_short_id(std::string_view id) {
    // A UTF-8 continuation byte has the form 10xxxxxx; if the ninth byte is one, a cut before it
    // would split a character.
    if (id.size() > 8 && (static_cast<unsigned char>(id[8]) & 0xC0) != 0x80) return std::string(id.substr(0, 8));
    return std::string(id);
}

}  // namespace mirun::app::net
