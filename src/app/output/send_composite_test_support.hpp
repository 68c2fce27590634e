#pragma once
// What the send composite's tests share: the GPU device, a fresh state per test in a private Spout
// namespace, and the picture the send composite gives the publisher.
#include <gtest/gtest.h>

#include <memory>

#include "app/output/send_composite.hpp"
#include "app/output/spout_names.hpp"
#include "app/state/state.hpp"
#include "base/env_test_support.hpp"
#include "base/video_frame.hpp"
#include "render/gpu_device.hpp"
#include "capture/spout.hpp"
#include "encode/codec/bgra_to_i420.hpp"
#include "platform/shared_memory/test_namespace.hpp"

namespace mirun::app::testing {

inline render::D3dDevice send_device() {
    static render::D3dDevice d = [] {
        auto r = render::create_d3d11_device();
        return r ? *r : nullptr;
    }();
    return d;
}

// What the publisher is given: the CPU path's frame handed over in memory, packed as the encoder
// packs it, else the Spout sender "Mirun Local".
inline base::VideoFrame mirun_local(SharedState& state) {
    if (auto f = state.compose.send_frames.latest()) {
        if (!f->pixels) return {};
        if (!f->packed) return {*f->pixels, f->width, f->height, base::kFormatBgra};
        base::VideoFrame packed{{}, f->width, 2 * f->height, base::kFormatBgra};
        packed.data.resize(f->pixels->size() * 2);
        const size_t row = size_t{f->width} * 4;
        for (uint32_t y = 0; y < f->height; ++y)
            encode::pack_alpha_row(f->pixels->data() + y * row, f->width, packed.data.data() + y * row,
                                   packed.data.data() + (f->height + y) * row);
        return packed;
    }
    auto info = capture::read_sender_info(spout_local_name());
    if (!info) return {};
    auto f = capture::grab_to_staging(*info);
    return f ? *f : base::VideoFrame{};
}

// A fresh state per test in a private Spout namespace, with the composite switch unset.
struct SendFixture {
    SendFixture() {
        base::env::unset_value("MIRUN_COMPOSITE_SEND");
        state = SharedState::create();
    }
    ~SendFixture() { base::env::unset_value("MIRUN_COMPOSITE_SEND"); }
    platform::shm::TestNamespace ns;
    std::shared_ptr<SharedState> state;
    SendComposite send;
};

class SendCompositeTest : public ::testing::Test, protected SendFixture {
protected:
    void SetUp() override {
        if (!send_device()) GTEST_SKIP() << "no GPU device";
    }
};

}  // namespace mirun::app::testing
