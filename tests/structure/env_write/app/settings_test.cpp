/*
 * Puts "4000" into MIRUN_BITRATE_KBPS before tests, overwriting what the environment held.
 */
#include <cstdlib>

void set_up() { ::setenv("MIRUN_BITRATE_KBPS", "4000", 1); }
