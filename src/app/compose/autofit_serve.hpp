#pragma once
// The compositor's side of auto-fit: a command's request waits in the shared state until the next
// tick, which analyses each named layer's current picture and answers one outcome per name.
#include <cstdint>
#include <expected>
#include <string>

#include "app/compose/key_color.hpp"
#include "capture/autofit.hpp"

namespace mirun::app {

struct SharedState;

std::expected<capture::AutofitReport, std::string> autofit_layer(SharedState& state, const std::string& layer_name,
                                                                  uint8_t shot, const TextureReadback& readback);
// Takes the pending request, if any, and answers it.
void serve_autofit_request(SharedState& state, const TextureReadback& readback = {});

}  // namespace mirun::app
