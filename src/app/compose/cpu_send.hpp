#pragma once
// The CPU path's send composite: the send records of the draw list drawn in memory by the CPU
// drawing rules into a frame of the canvas size, on green or with its alpha for packing, and
// handed to the publisher of this process. The GPU path's renderer is the second GPU compositor
// (send_composite.hpp), shared as the Spout sender "Mirun Local".
#include <cstdint>
#include <vector>

#include "app/compose/cells/send_frames.hpp"
#include "app/compose/draw.hpp"
#include "app/compose/gpu_draw_list.hpp"
#include "app/layers/canvas.hpp"
#include "app/output/send_composite.hpp"

namespace mirun::app {

class BandPool;

// Draws on the compositor thread and the helpers of `pool` (none: the caller alone) into frames
// that `out` offers while the renderer lives.
SendRendererMaker cpu_send_renderer(BandPool* pool, SendFrames& out);

// The tick's send records on the CPU path: those of the draw list for the local layers whose pictures
// `frame_of` gives. They refer to the pictures where these lie, so they are drawn while the pictures
// are held.
LayerDrawList cpu_send_list(const std::vector<LayerState>& layers, const FrameLookup& frame_of, uint8_t share_shape,
                            NormRect share_rect, bool keeps_chroma, CanvasSize canvas);

// A send record as the layer the CPU drawing rules take: the record's place, fit, key and look; always
// visible, as hidden own layers are sent too.
LayerState send_record_layer(const render::GpuLayer& record);

}  // namespace mirun::app
