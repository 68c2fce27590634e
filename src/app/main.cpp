#include <cstdio>
#include <cstdlib>

#include "app/startup.hpp"

int main(int argc, char** argv) {
    int code = mirun::app::run(argc, argv);
    // Worker threads are never stopped or joined: end the process without running static
    // destructors underneath them.
    std::fflush(nullptr);
    std::_Exit(code);
}
