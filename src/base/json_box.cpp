/*
 * Gives each box its own heap-allocated JSON value and keeps that pointer non-null through copies
 * and moves, because copying and get() dereference it unchecked.
 */
#include "base/json_box.hpp"

#include <nlohmann/json.hpp>

namespace mirun::base {

JsonBox::JsonBox() : value_(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}
JsonBox::JsonBox(nlohmann::json value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other) : value_(std::make_unique<nlohmann::json>(*other.value_)) {}
// Swapping with a new empty object leaves `other` holding {} instead of null.
JsonBox::JsonBox(JsonBox&& other) : JsonBox() { value_.swap(other.value_); }
JsonBox& JsonBox::operator=(const JsonBox& other) {
    if (this != &other) *value_ = *other.value_;
    return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) {
    value_.swap(other.value_);
    return *this;
}
JsonBox::~JsonBox() = default;

}  // namespace mirun::base
