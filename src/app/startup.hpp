#pragma once
#include <memory>

namespace mirun::app {

struct SharedState;

// Brings the program up in its fixed order and runs the shell's event loop on the calling thread;
// returns when the window has closed.
int run(int argc, char** argv);

// The start-up steps that come before any worker thread: logging, the saved appearance, the
// canvas size, the shared state with the saved settings, and the bitrate the encoders run with.
std::shared_ptr<SharedState> bring_up_state();

}  // namespace mirun::app
