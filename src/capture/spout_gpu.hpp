#pragma once
// Announces a GPU compositor's shared texture as a Spout sender. The texture cannot leave this
// process here, so each finished frame is read back into the sender's shared picture.
#include "render/gpu_compositor.hpp"

namespace mirun::capture {

render::SenderRegistrar spout_sender_registrar();

}  // namespace mirun::capture
