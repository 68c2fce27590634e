#pragma once
// A JSON value behind a pointer, so records in widely included headers need only the forward
// declaration of the JSON type. Copies are deep; a moved-from box still holds a valid value.
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace mirun::base {

class JsonBox {
public:
    JsonBox();  // an empty object
    explicit JsonBox(nlohmann::json value);
    JsonBox(const JsonBox& other);
    JsonBox(JsonBox&& other);
    JsonBox& operator=(const JsonBox& other);
    JsonBox& operator=(JsonBox&& other);
    ~JsonBox();

    nlohmann::json& get() { return *value_; }
    const nlohmann::json& get() const { return *value_; }

private:
    std::unique_ptr<nlohmann::json> value_;
};

}  // namespace mirun::base
