#pragma once
// What the send composite's tests share: the GPU device, a fresh state per test in a private Spout
// namespace, and the picture "Mirun Local" carries.
#include <gtest/gtest.h>

#include <memory>

#include "app/output/send_composite.hpp"
#include "app/output/spout_names.hpp"
#include "app/state/state.hpp"
#include "base/env_test_support.hpp"
#include "base/video_frame.hpp"
#include "render/gpu_device.hpp"
#include "capture/spout.hpp"
#include "platform/shared_memory/test_namespace.hpp"

namespace mirun::app::testing {

inline render::D3dDevice send_device() {
    static render::D3dDevice d = [] {
        auto r = render::create_d3d11_device();
        return r ? *r : nullptr;
    }();
    return d;
}

inline base::VideoFrame mirun_local() {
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
