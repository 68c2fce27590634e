#pragma once

namespace mirun::app {

// Brings the program up in its fixed order and runs the shell's event loop on the calling thread.
int run(int argc, char** argv);

}  // namespace mirun::app
