/*
 * Remembers, under one mutex, which encoders failed to open for a lasting reason and which have
 * opened at least once. A success wipes the failure and bars later ones from being recorded.
 */
#include "encode/codec/unopenable_encoders.hpp"

namespace mirun::encode::detail {

std::optional<std::string> UnopenableEncoders::failure(const std::string& name) const {
    std::lock_guard l(mutex_);
    auto it = failures_.find(name);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

void UnopenableEncoders::failed(const std::string& name, std::string attempt, bool lasting) {
    std::lock_guard l(mutex_);
    // emplace keeps the text of the first failure; a second one for the same name changes nothing.
    if (lasting && !opened_.contains(name)) failures_.emplace(name, std::move(attempt));
}

void UnopenableEncoders::opened(const std::string& name) {
    std::lock_guard l(mutex_);
    opened_.insert(name);
    failures_.erase(name);
}

void UnopenableEncoders::forget() {
    std::lock_guard l(mutex_);
    failures_.clear();
    opened_.clear();
}

UnopenableEncoders& unopenable_encoders() {
    static UnopenableEncoders memory;
    return memory;
}

}  // namespace mirun::encode::detail
