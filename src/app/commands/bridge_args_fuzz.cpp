// The bridge's arguments parser and readers take whatever a caller posts: none may crash on any
// body, and no error text may carry more than a short piece of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/commands/dispatcher.hpp"

namespace {

using namespace mirun::app::commands;

struct Ctx {};

struct Record {
    std::string pos;
    double size = 0;
    static std::expected<Record, std::string> read_arg(const Json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, "struct Record"));
        Record r;
        if (auto p = v.find("pos"); p != v.end()) {
            auto s = read_string(*p);
            if (!s) return std::unexpected(s.error());
            r.pos = *s;
        }
        return r;
    }
};

const CommandTable<Ctx>& table() {
    static const CommandTable<Ctx> t = [] {
        CommandTable<Ctx> t;
        t.add("scalars", {"s", "b", "u8", "u32", "u64", "i32", "i64", "f32", "f64"},
              [](std::string, bool, uint8_t, uint32_t, uint64_t, int32_t, int64_t, float, double) {});
        t.add("optionals", {"s", "list", "nums"},
              [](std::optional<std::string>, std::optional<std::vector<std::string>>,
                 std::optional<std::vector<double>>) {});
        t.add("record", {"to", "style"}, [](std::vector<std::string> to, Record r) { return to.size() + r.pos.size(); });
        return t;
    }();
    return t;
}

// Command and key names plus a cut echo stay far below this.
void check(const Outcome& o) {
    if (!o && o.error().size() > 1024) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto args = parse_args("scalars", body);
    if (!args) {
        check(std::unexpected(args.error()));
        return 0;
    }
    Ctx ctx;
    for (const char* name : {"scalars", "optionals", "record"})
        table().invoke(ctx, name, *args, [](Outcome o) { check(o); });
    return 0;
}
