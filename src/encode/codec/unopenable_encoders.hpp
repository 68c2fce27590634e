#pragma once
// Internal to the codec layer: the encoders of system-memory input that could not be opened in
// this process. Each is opened once; later constructions take the text of that first attempt
// instead of opening it again, which on a machine without the hardware costs a driver load and
// a failed device set-up every time.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace mirun::encode::detail {

class UnopenableEncoders {
public:
    // The attempt text of the failure, when the encoder is known not to open here.
    std::optional<std::string> failure(const std::string& name) const;
    // A failure is kept when it says the encoder is not there; an encoder that opened once is
    // always tried again, since its later failure may pass (a hardware session limit).
    void failed(const std::string& name, std::string attempt, bool lasting);
    void opened(const std::string& name);
    void forget();  // for tests

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> failures_;
    std::set<std::string> opened_;
};

UnopenableEncoders& unopenable_encoders();

}  // namespace mirun::encode::detail
