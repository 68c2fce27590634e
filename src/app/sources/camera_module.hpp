#pragma once
// The camera and cut-out behind the capture layers: the PNG fake camera when MIRUN_FAKE_CAMERA
// names one, else V4L2 devices; the cut-out worker with its switches read at each start.
#include "app/sources/camera_source.hpp"

namespace mirun::app::sources {

CameraBackend camera_backend();

}  // namespace mirun::app::sources
