#include "rtc/impl/stack_start.hpp"

#include <gst/gst.h>

#include <mutex>

#include "base/log.hpp"

namespace mirun::rtc::impl {
namespace {

constexpr std::string_view kTarget = "mirun_rtc";
// The ICE agent paces its connectivity checks one per Ta, 20 ms by default, and the regular
// nomination the stack asks for takes three of them before a pair is selected: 60 ms of a
// loopback or LAN connect spent waiting. 5 ms is the least Ta that ICE allows; a connection's
// few candidate pairs are still checked one after another.
constexpr guint kIcePacingMs = 5;

// The stack gives no way to set the pacing of the agents it makes, and the setting is fixed when
// an agent is made: the class's default is what each new agent takes, so it is changed before
// the first one exists.
void pace_ice_checks() {
    // The source element's class names the agent's type, which registers it without making one.
    if (GstElement* src = gst_element_factory_make("nicesrc", nullptr)) gst_object_unref(gst_object_ref_sink(src));
    const GType agent = g_type_from_name("NiceAgent");
    if (!agent) {
        base::log::warn(kTarget, "ICE agent type not found: connectivity checks keep their own pacing");
        return;
    }
    gpointer klass = g_type_class_ref(agent);
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_CLASS(klass), "stun-pacing-timer");
    if (spec && G_IS_PARAM_SPEC_UINT(spec) && G_PARAM_SPEC_UINT(spec)->minimum <= kIcePacingMs &&
        kIcePacingMs <= G_PARAM_SPEC_UINT(spec)->maximum)
        G_PARAM_SPEC_UINT(spec)->default_value = kIcePacingMs;
    else
        base::log::warn(kTarget, "ICE agent pacing not adjustable: connectivity checks keep their own pacing");
    g_type_class_unref(klass);
}

}  // namespace

void start_stack() {
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        pace_ice_checks();
    });
}

}  // namespace mirun::rtc::impl
