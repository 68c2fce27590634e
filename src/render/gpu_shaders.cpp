/*
 * Holds the shader text that draws each layer of the composed picture. The vertex entry spreads
 * one triangle over the whole target, and the pixel entries decide per pixel whether their layer
 * covers it. Both stages live in one text and are parted by MIRUN_VERTEX and MIRUN_PIXEL, so
 * whoever compiles it must define the one that is wanted. The entries share block C but read its
 * fields differently: shade() takes fit.xy as two aspect ratios, ps_ring takes it as the target's
 * size in pixels. ps_pack writes colour above and alpha below, the layout shade() reads back when
 * key.w is above 0.
 */
#include "render/gpu_shaders.hpp"

namespace mirun::render {

// Block C is std140: eight vec4 of 16 bytes, 128 in all, filled by position, so a reordered field
// needs the same change where the block is filled. Vertex ids 0, 1, 2 give corners (-1,-1),
// (3,-1), (-1,3), whose triangle covers the target without a seam. With fit.z set, a 1.6 source in
// a 2.0 box gets f = 0.8 and lo = 0.1: a tenth on each side stays transparent. sq_sdf is negative
// inside a shape and positive outside; its fourth-power norm makes corners squarer than circular
// ones. In packed input, colour is divided by alpha, so shade() returns straight alpha.
const std::string_view kCompositorShaderSource = R"GLSL(
layout(std140) uniform C {
    vec4 rect;
    vec4 fit;
    vec4 key;
    vec4 shape;
    vec4 trm;
    vec4 av;
    vec4 bg1;
    vec4 bg2;
};

#ifdef MIRUN_VERTEX
out vec2 v_uv;
void vs() {
    int i = gl_VertexID;
    vec2 p = vec2(float((i << 1) & 2), float(i & 2));
    v_uv = p;
    // uv.y = 0 goes to the first row of the target, which is the top row everywhere in the program.
    gl_Position = vec4(p.x * 2.0 - 1.0, p.y * 2.0 - 1.0, 0.0, 1.0);
}
#endif

#ifdef MIRUN_PIXEL
in vec2 v_uv;
uniform sampler2D tex;
layout(std140) uniform H {
    float hitIndex;
    float _hpad0;
    float _hpad1;
    float _hpad2;
};

float sq_sdf(vec2 p, vec2 b, float r) {
    vec2 q = abs(p) - b;
    vec2 m = max(q, vec2(0.0));
    vec2 m2 = m * m;
    float corner = pow(m2.x * m2.x + m2.y * m2.y, 0.25);
    return corner + min(max(q.x, q.y), 0.0) - r;
}

vec4 shade(vec2 uv) {
    vec2 luv = (uv - rect.xy) / rect.zw;
    if (luv.x < 0.0 || luv.x > 1.0 || luv.y < 0.0 || luv.y > 1.0) return vec4(0.0);
    vec2 suv;
    vec2 quv;
    if (shape.x > 0.5) {
        float u = luv.x;
        float v = luv.y;
        quv = vec2(u, v);
        float asp = fit.y;
        float sa = fit.x;
        float br = shape.y;
        float sub = shape.z;
        float x0 = 0.0, y0 = 0.0, sw = 1.0, sh = 1.0;
        if (sub > 0.0) {
            if (asp >= sub) {
                sw = sub / asp;
                x0 = (1.0 - sw) * 0.5;
            } else {
                sh = asp / sub;
                y0 = (1.0 - sh) * 0.5;
            }
        }
        if (br <= 0.0 && shape.w > 0.0) br = shape.w * sh;
        if (shape.x < 1.5) {
            float dx = u - 0.5;
            float dy = v - 0.5;
            if (asp >= 1.0) dx *= asp; else dy /= asp;
            if (sqrt(dx * dx + dy * dy) > 0.5) return vec4(0.0);
        } else {
            if (br > 0.0) {
                if (sq_sdf(vec2((u - 0.5) * asp, v - 0.5), vec2(sw * asp * 0.5 - br, sh * 0.5 - br), br) > 0.0)
                    return vec4(0.0);
            } else if (u < x0 || u > x0 + sw || v < y0 || v > y0 + sh) {
                return vec4(0.0);
            }
        }
        float e = sub > 0.0 ? sub : asp;
        float ub = u, vb = v;
        if (sub > 0.0) {
            ub = (u - x0) / sw;
            vb = (v - y0) / sh;
        }
        if (sa > e) ub = (ub - 0.5) * e / sa + 0.5;
        else if (sa < e) vb = (vb - 0.5) * sa / e + 0.5;
        suv = vec2(ub, vb);
    } else if (fit.z > 0.5) {
        vec2 lv = luv;
        float sa = fit.x;
        float da = fit.y;
        if (da > sa) {
            float f = sa / da;
            float lo = (1.0 - f) * 0.5;
            if (lv.x < lo || lv.x > lo + f) return vec4(0.0);
            lv.x = (lv.x - lo) / f;
        } else if (da < sa) {
            float f = da / sa;
            float lo = (1.0 - f) * 0.5;
            if (lv.y < lo || lv.y > lo + f) return vec4(0.0);
            lv.y = (lv.y - lo) / f;
        }
        float cm = shape.y;
        if (cm > 0.0 && sq_sdf(vec2((lv.x - 0.5) * sa, lv.y - 0.5), vec2(sa * 0.5 - cm, 0.5 - cm), cm) > 0.0)
            return vec4(0.0);
        suv = lv;
        quv = lv;
    } else {
        suv = luv;
        quv = luv;
    }
    suv = clamp((suv - 0.5) / av.x + 0.5 + av.yz, 0.0, 1.0);
    vec2 t = trm.xy + suv * trm.zw;
    vec4 c;
    if (key.w > 0.0) {
        // Both reads stay clear of the rows beside the seam, which scaling and 4:2:0 chroma mix.
        float vc = min(t.y * 0.5, 0.5 - key.w);
        float va = max(t.y * 0.5 + 0.5, 0.5 + key.w);
        vec3 pc = texture(tex, vec2(t.x, vc)).rgb;
        float m = texture(tex, vec2(t.x, va)).g;
        float a = clamp((m - 0.04) / 0.92, 0.0, 1.0);
        c = a > 0.004 ? vec4(clamp(pc / a, 0.0, 1.0), a) : vec4(0.0, 0.0, 0.0, a);
    } else {
        c = texture(tex, t);
    }
    vec3 lit = c.rgb * av.w;
    vec3 bgc = bg1.rgb;
    if (bg2.a > 0.5) {
        float g;
        if (bg2.a < 1.5) g = quv.y;
        else if (bg2.a < 2.5) g = quv.x;
        else if (bg2.a < 3.5) g = (quv.x + quv.y) * 0.5;
        else g = (1.0 - quv.x + quv.y) * 0.5;
        bgc = bg1.rgb + (bg2.rgb - bg1.rgb) * clamp(g, 0.0, 1.0);
    }
    if (key.z > 0.5) {
        if (bg1.a > 0.5) return vec4(lit * c.a + bgc * (1.0 - c.a), 1.0);
        return vec4(lit, c.a);
    }
    if (key.x > 0.5) {
        float d;
        if (key.x < 1.5) d = 2.0 * c.g - c.r - c.b;
        else if (key.x < 2.5) d = 2.0 * c.b - c.r - c.g;
        else d = 2.0 * (min(c.r, c.b) - c.g);
        if (d > key.y) return bg1.a > 0.5 ? vec4(bgc, 1.0) : vec4(0.0);
    }
    return vec4(lit, 1.0);
}

vec4 ps() { return shade(v_uv); }

vec4 ps_hit() {
    vec4 c = shade(v_uv);
    if (c.a <= 0.0980392) discard;
    return vec4(hitIndex, 0.0, 0.0, 1.0);
}

vec4 ps_ring() {
    vec2 size = fit.xy;
    vec2 pc = v_uv * size;
    float mm = fit.z;
    float bw = fit.w;
    float br = key.x;
    vec3 col = key.yzw;
    float rx = rect.x * size.x, ry = rect.y * size.y, rw = rect.z * size.x, rh = rect.w * size.y;
    if (rw < 1.0 || rh < 1.0 || bw <= 0.0) return vec4(0.0);
    vec2 centre = vec2(rx + rw * 0.5, ry + rh * 0.5);
    if (mm < 1.5) {
        float rad = min(rw, rh) * 0.5;
        float d = length(pc - centre);
        if (d >= rad - 1.0 && d <= rad + bw) return vec4(col, 1.0);
        return vec4(0.0);
    }
    float bx = rw, by = rh;
    if (mm >= 2.5) {
        if (rw / rh >= 16.0 / 9.0) {
            by = rh;
            bx = rh * 16.0 / 9.0;
        } else {
            bx = rw;
            by = rw / (16.0 / 9.0);
        }
    }
    float hx = bx * 0.5, hy = by * 0.5;
    float brc = clamp(br, 0.0, min(hx, hy));
    vec2 hb = vec2(max(hx - brc, 0.0), max(hy - brc, 0.0));
    float inner = sq_sdf(pc - centre, hb, brc);
    float outer = sq_sdf(pc - centre, hb, brc + bw);
    if (inner > -1.0 && outer <= 0.0) return vec4(col, 1.0);
    return vec4(0.0);
}

vec4 ps_namecard() {
    vec2 luv = (v_uv - rect.xy) / rect.zw;
    if (luv.x < 0.0 || luv.x > 1.0 || luv.y < 0.0 || luv.y > 1.0) return vec4(0.0);
    vec4 c = texture(tex, luv);
    if (c.a <= 0.0) return vec4(0.0);
    return vec4(c.rgb / c.a, c.a);
}

vec4 ps_bgvideo() {
    vec2 luv = clamp((v_uv - rect.xy) / rect.zw, 0.0, 1.0);
    return vec4(texture(tex, luv).rgb, 1.0);
}

vec4 ps_pack() {
    if (v_uv.y < 0.5) return vec4(texture(tex, vec2(v_uv.x, v_uv.y * 2.0)).rgb, 1.0);
    float a = texture(tex, vec2(v_uv.x, (v_uv.y - 0.5) * 2.0)).a;
    return vec4(a, a, a, 1.0);
}
#endif
)GLSL";

}  // namespace mirun::render
