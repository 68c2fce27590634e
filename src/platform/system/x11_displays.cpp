/*
 * Lists the monitors that show part of the X desktop, using the RandR extension. One connection
 * serves the whole query: the screen resources supply the outputs and the mode table, and each
 * active output is matched to its CRTC and mode. Nothing is returned when the display cannot be
 * opened, but an empty list when RandR or its resources are unavailable.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <memory>

#include "platform/system/displays.hpp"

namespace mirun::platform::system {

std::optional<std::vector<DisplayInfo>> list_displays() {
    // The pointer closes the connection on every return path; the RandR structures are freed by
    // hand before that.
    std::unique_ptr<Display, int (*)(Display*)> dp(XOpenDisplay(nullptr), XCloseDisplay);
    if (!dp) return std::nullopt;
    Display* d = dp.get();
    const Window root = DefaultRootWindow(d);
    std::vector<DisplayInfo> out;
    int ev = 0, err = 0;
    if (!XRRQueryExtension(d, &ev, &err)) return out;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    if (!res) return out;
    // The server's vendor text stands in unless the first provider has a non-empty name. All
    // displays get the same adapter text.
    std::string adapter = ServerVendor(d);
    if (XRRProviderResources* pr = XRRGetProviderResources(d, root)) {
        if (pr->nproviders > 0)
            if (XRRProviderInfo* p = XRRGetProviderInfo(d, res, pr->providers[0])) {
                if (p->name && *p->name) adapter = p->name;
                XRRFreeProviderInfo(p);
            }
        XRRFreeProviderResources(pr);
    }
    const RROutput primary = XRRGetOutputPrimary(d, root);
    for (int i = 0; i < res->noutput; ++i) {
        XRROutputInfo* o = XRRGetOutputInfo(d, res, res->outputs[i]);
        if (!o) continue;
        // An output without a CRTC shows no part of the desktop.
        if (o->connection == RR_Connected && o->crtc != 0) {
            DisplayInfo info;
            // The name is built from its stated length, not from a terminator.
            info.name = std::string(o->name, o->nameLen);
            info.primary = res->outputs[i] == primary;
            info.adapter = adapter;
            if (XRRCrtcInfo* c = XRRGetCrtcInfo(d, res, o->crtc)) {
                for (int m = 0; m < res->nmode; ++m) {
                    const XRRModeInfo& mi = res->modes[m];
                    if (mi.id != c->mode) continue;
                    const double total = double(mi.hTotal) * double(mi.vTotal);
                    // The refresh rate is the pixel clock divided by the pixels of a full frame,
                    // blanking included: 148500000 / (2200 x 1125) gives 60. A zero total yields 0
                    // instead of a division by zero.
                    const uint32_t hz = total > 0 ? uint32_t(std::lround(double(mi.dotClock) / total)) : 0;
                    info.mode = DisplayMode{c->width, c->height, hz};
                }
                XRRFreeCrtcInfo(c);
            }
            out.push_back(std::move(info));
        }
        XRRFreeOutputInfo(o);
    }
    XRRFreeScreenResources(res);
    return out;
}

}  // namespace mirun::platform::system
