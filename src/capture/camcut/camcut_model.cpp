#include "capture/camcut/camcut_model.hpp"

// The build converts the model and names its file; the assembler copies it in whole.
asm(".section .rodata,\"a\",@progbits\n"
    ".balign 16\n"
    "mirun_camcut_model_begin:\n"
    ".incbin \"" MIRUN_CAMCUT_MODEL_FILE "\"\n"
    "mirun_camcut_model_end:\n"
    ".previous\n");

extern "C" const uint8_t mirun_camcut_model_begin[];
extern "C" const uint8_t mirun_camcut_model_end[];

namespace mirun::capture {

std::span<const uint8_t> camcut_model_bytes() {
    return {mirun_camcut_model_begin, mirun_camcut_model_end};
}

}  // namespace mirun::capture
