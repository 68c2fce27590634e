/*
 * Sets up logging from the environment, logs the start and returns 0.
 */
#include "app/lib.hpp"

#include "base/log.hpp"

namespace mirun::app {

int run(int, char**) {
    base::log::init_from_env();
    base::log::info("mirun_app", "start");
    return 0;
}

}  // namespace mirun::app
