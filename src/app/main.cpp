#include <cstdio>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/startup.hpp"
#include "platform/shared_memory/shared_memory.hpp"

// Blocks from this size up are mapped apart and go back to the system when freed. The C library
// would otherwise raise the size after each such free, and the picture and connection buffers that
// every peer joining and leaving allocates and frees would then stay in the heap for good, the
// process growing by megabytes each time.
constexpr int kMmapThreshold = 128 * 1024;

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
#endif
    int code = mirun::app::run(argc, argv);
    // Worker threads are never stopped or joined: end the process without running static
    // destructors underneath them, but take the shared-memory objects they hold along.
    mirun::platform::shm::release_held_objects();
    std::fflush(nullptr);
    std::_Exit(code);
}
