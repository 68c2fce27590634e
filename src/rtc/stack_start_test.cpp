#include "rtc/impl/stack_start.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

namespace {

// The agents of the connections the stack makes from then on check their pairs every 5 ms.
TEST(StackStart, ConnectionsPaceTheirChecksAtTheShortestIceAllows) {
    mirun::rtc::impl::start_stack();
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    ASSERT_NE(webrtc, nullptr);
    gst_object_ref_sink(webrtc);
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    ASSERT_NE(ice, nullptr);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    ASSERT_NE(agent, nullptr);
    guint pacing = 0;
    g_object_get(agent, "stun-pacing-timer", &pacing, nullptr);
    EXPECT_EQ(pacing, 5u);
    g_object_unref(agent);
    g_object_unref(ice);
    gst_object_unref(webrtc);
}

}  // namespace
