#include <cstdio>
#include <cstdlib>

#include "app/startup.hpp"
#include "platform/shared_memory/shared_memory.hpp"

int main(int argc, char** argv) {
    int code = mirun::app::run(argc, argv);
    // Worker threads are never stopped or joined: end the process without running static
    // destructors underneath them, but take the shared-memory objects they hold along.
    mirun::platform::shm::release_held_objects();
    std::fflush(nullptr);
    std::_Exit(code);
}
