/*
 * Sets MIRUN_BITRATE_KBPS to "4000" for the whole process, replacing any earlier value.
 */
#include <cstdlib>

void export_bitrate() { ::setenv("MIRUN_BITRATE_KBPS", "4000", 1); }
