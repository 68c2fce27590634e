#!/usr/bin/python3
"""Turns the TFLite person-segmentation network into the ONNX model the cut-out embeds.

The ONNX graph wraps the network so that its interface is the cut-out's own: input "x" 1x3x192x192
RGB in -1..1, output "save_infer_model/scale_0.tmp_1" 1x2x192x192 (background, person). Inside:
rescale to 0..1, resize to the network's 256x256, the network in NCHW, resize back to 192x192 and
the two planes 1 - p and p.

  convert.py MODEL.tflite OUT.onnx [REFERENCE.bin PHOTO.png]

REFERENCE.bin, when asked for, holds the photo as one input (110,592 float32) followed by the
output of a NumPy run of the TFLite graph with the same wrapping (73,728 float32): the check that
the ONNX model computes what the TFLite network does.
"""
import sys
import zlib

import flatbuffers
import numpy as np
import onnx
from flatbuffers import encode, packer
from flatbuffers import number_types as N
from flatbuffers.table import Table
from onnx import TensorProto, helper, numpy_helper

SIDE_IN = 192
OUTPUT_NAME = "save_infer_model/scale_0.tmp_1"

# TFLite builtin operator codes and enums this network uses.
ADD, AVERAGE_POOL_2D, CONV_2D, DEPTHWISE_CONV_2D, DEQUANTIZE = 0, 1, 3, 4, 6
LOGISTIC, MUL, RELU, RESIZE_BILINEAR, CUSTOM, HARD_SWISH = 14, 18, 19, 23, 32, 117
FLOAT32, FLOAT16, INT32 = 0, 1, 2
SAME, VALID = 0, 1
ACT_NONE, ACT_RELU = 0, 1
TRANSPOSE_CONV = "Convolution2DTransposeBias"
CUSTOM_SAME = 1


class ConvertError(Exception):
    pass


# ---- reading the flatbuffer (schema fields by index) ----

def _off(t, i):
    return t.Offset(4 + 2 * i)


def _scalar(t, i, flags, default=0):
    o = _off(t, i)
    return t.Get(flags, o + t.Pos) if o else default


def _tables(t, i):
    o = _off(t, i)
    if not o:
        return []
    v = t.Vector(o)
    return [Table(t.Bytes, t.Indirect(v + 4 * j)) for j in range(t.VectorLen(o))]


def _numbers(t, i, flags):
    o = _off(t, i)
    return [] if not o else [int(x) for x in t.GetVectorAsNumpy(flags, o)]


def _bytes(t, i):
    o = _off(t, i)
    return b"" if not o else bytes(t.GetVectorAsNumpy(N.Uint8Flags, o))


def _string(t, i):
    o = _off(t, i)
    return t.String(o + t.Pos).decode() if o else ""


def _subtable(t, i):
    o = _off(t, i)
    return Table(t.Bytes, t.Indirect(o + t.Pos)) if o else None


class Op:
    def __init__(self, code, custom, inputs, outputs, options, custom_options):
        self.code, self.custom = code, custom
        self.inputs, self.outputs = inputs, outputs
        self.options, self.custom_options = options, custom_options

    def opt(self, i, flags=N.Int32Flags, default=0):
        return default if self.options is None else _scalar(self.options, i, flags, default)


def read_tflite(data):
    buf = bytearray(data)
    if len(buf) < 8 or buf[4:8] != b"TFL3":
        raise ConvertError("not a TFLite model")
    model = Table(buf, encode.Get(packer.uoffset, buf, 0))
    codes = []
    for c in _tables(model, 1):
        code = max(_scalar(c, 0, N.Int8Flags), _scalar(c, 3, N.Int32Flags))
        codes.append((code, _string(c, 1)))
    subgraphs = _tables(model, 2)
    if len(subgraphs) != 1:
        raise ConvertError(f"expected one subgraph, found {len(subgraphs)}")
    sg = subgraphs[0]
    buffers = [_bytes(b, 0) for b in _tables(model, 4)]
    tensors = []
    for t in _tables(sg, 0):
        raw = buffers[_scalar(t, 2, N.Uint32Flags)]
        kind = _scalar(t, 1, N.Int8Flags)
        shape = _numbers(t, 0, N.Int32Flags)
        value = None
        if raw:
            dtype = {FLOAT32: np.float32, FLOAT16: np.float16, INT32: np.int32}.get(kind)
            if dtype is None:
                raise ConvertError(f"tensor {_string(t, 3)}: unsupported type {kind}")
            value = np.frombuffer(raw, dtype=dtype).reshape(shape)
        tensors.append({"name": _string(t, 3), "shape": shape, "value": value})
    ops = []
    for o in _tables(sg, 3):
        code, custom = codes[_scalar(o, 0, N.Uint32Flags)]
        ops.append(Op(code, custom, _numbers(o, 1, N.Int32Flags), _numbers(o, 2, N.Int32Flags),
                      _subtable(o, 4), _bytes(o, 5)))
    return tensors, ops, _numbers(sg, 1, N.Int32Flags), _numbers(sg, 2, N.Int32Flags)


# ---- option decoding shared by the ONNX writer and the NumPy reference ----

def conv_options(op):
    if op.code == CONV_2D:
        return dict(padding=op.opt(0, N.Int8Flags), sw=op.opt(1), sh=op.opt(2),
                    act=op.opt(3, N.Int8Flags), dw=op.opt(4, default=1), dh=op.opt(5, default=1))
    return dict(padding=op.opt(0, N.Int8Flags), sw=op.opt(1), sh=op.opt(2), mult=op.opt(3),
                act=op.opt(4, N.Int8Flags), dw=op.opt(5, default=1), dh=op.opt(6, default=1))


def transpose_conv_options(op):
    # The custom operator's options are a packed struct of three int32: padding (the runtime's own
    # enum, where 1 is SAME), stride w, stride h.
    if len(op.custom_options) < 12:
        raise ConvertError(f"{TRANSPOSE_CONV}: options of {len(op.custom_options)} bytes")
    padding, sw, sh = np.frombuffer(op.custom_options[:12], dtype="<i4")
    return int(padding), int(sw), int(sh)


def same_pads(size, k, s, d):
    out = -(-size // s)
    total = max((out - 1) * s + (k - 1) * d + 1 - size, 0)
    return total // 2, total - total // 2


def check_act(act, where):
    if act not in (ACT_NONE, ACT_RELU):
        raise ConvertError(f"{where}: fused activation {act} is not supported")


# ---- ONNX writer ----

class OnnxWriter:
    def __init__(self, tensors):
        self.tensors = tensors
        self.nodes, self.inits = [], []
        self.names = {}
        self.consts = {}
        self.count = 0

    def fresh(self, base):
        self.count += 1
        return f"{base}__{self.count}"

    def const(self, name, array):
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(self, kind, inputs, base, **attrs):
        out = self.fresh(base)
        self.nodes.append(helper.make_node(kind, inputs, [out], name=out, **attrs))
        return out

    def value_of(self, index):
        if index in self.consts:
            return self.consts[index]
        v = self.tensors[index]["value"]
        if v is None:
            raise ConvertError(f"tensor {self.tensors[index]['name']} has no constant value")
        return v

    def activation(self, name, act):
        return self.node("Relu", [name], "relu") if act == ACT_RELU else name

    def resize(self, name, sizes, base):
        roi = self.const(self.fresh("roi"), np.zeros(0, np.float32))
        scales = self.const(self.fresh("scales"), np.zeros(0, np.float32))
        sz = self.const(self.fresh("sizes"), np.array(sizes, np.int64))
        return self.node("Resize", [name, roi, scales, sz], base, mode="linear",
                         coordinate_transformation_mode="half_pixel")

    def conv(self, op):
        o = conv_options(op)
        check_act(o["act"], op.code)
        x = self.names[op.inputs[0]]
        w = self.value_of(op.inputs[1]).astype(np.float32)
        in_h, in_w = self.tensors[op.inputs[0]]["shape"][1:3]
        kh, kw = w.shape[1:3]
        if op.code == CONV_2D:
            weight, group = w.transpose(0, 3, 1, 2), 1
        else:
            channels = self.tensors[op.inputs[0]]["shape"][3]
            weight, group = w.reshape(kh, kw, -1).transpose(2, 0, 1)[:, None], channels
        pads = [0, 0, 0, 0]
        if o["padding"] == SAME:
            t, b = same_pads(in_h, kh, o["sh"], o["dh"])
            l, r = same_pads(in_w, kw, o["sw"], o["dw"])
            pads = [t, l, b, r]
        base = self.tensors[op.outputs[0]]["name"].replace("/", "_")
        inputs = [x, self.const(base + "_w", weight)]
        if len(op.inputs) > 2 and op.inputs[2] >= 0:
            inputs.append(self.const(base + "_b", self.value_of(op.inputs[2]).astype(np.float32)))
        y = self.node("Conv", inputs, base, kernel_shape=[kh, kw], strides=[o["sh"], o["sw"]],
                      pads=pads, dilations=[o["dh"], o["dw"]], group=group)
        return self.activation(y, o["act"])

    def transpose_conv(self, op):
        padding, sw, sh = transpose_conv_options(op)
        w = self.value_of(op.inputs[1]).astype(np.float32)  # O, kh, kw, I
        kh, kw = w.shape[1:3]
        if padding != CUSTOM_SAME or (kh, kw) != (sh, sw):
            raise ConvertError(f"{TRANSPOSE_CONV}: only a SAME kernel equal to its stride is supported")
        base = self.tensors[op.outputs[0]]["name"].replace("/", "_")
        return self.node("ConvTranspose",
                         [self.names[op.inputs[0]], self.const(base + "_w", w.transpose(3, 0, 1, 2)),
                          self.const(base + "_b", self.value_of(op.inputs[2]).astype(np.float32))],
                         base, kernel_shape=[kh, kw], strides=[sh, sw])

    def emit(self, op):
        out = op.outputs[0]
        if op.code == DEQUANTIZE:
            self.consts[out] = self.value_of(op.inputs[0]).astype(np.float32)
            return
        base = self.tensors[out]["name"].replace("/", "_")
        ins = [self.names.get(i) for i in op.inputs]
        if op.code in (CONV_2D, DEPTHWISE_CONV_2D):
            y = self.conv(op)
        elif op.code == HARD_SWISH:
            gate = self.node("HardSigmoid", [ins[0]], base + "_gate", alpha=1.0 / 6.0, beta=0.5)
            y = self.node("Mul", [ins[0], gate], base)
        elif op.code == RELU:
            y = self.node("Relu", [ins[0]], base)
        elif op.code == LOGISTIC:
            y = self.node("Sigmoid", [ins[0]], base)
        elif op.code in (ADD, MUL):
            act = op.opt(0, N.Int8Flags)
            check_act(act, op.code)
            if None in ins[:2]:
                raise ConvertError(f"{base}: constant operands are not supported")
            y = self.activation(self.node("Add" if op.code == ADD else "Mul", ins[:2], base), act)
        elif op.code == AVERAGE_POOL_2D:
            shape_in = self.tensors[op.inputs[0]]["shape"]
            fw, fh = op.opt(3), op.opt(4)
            if (fh, fw) != tuple(shape_in[1:3]) or op.opt(5, N.Int8Flags) != ACT_NONE:
                raise ConvertError(f"{base}: only global average pooling is supported")
            y = self.node("GlobalAveragePool", [ins[0]], base)
        elif op.code == RESIZE_BILINEAR:
            if op.opt(2, N.BoolFlags) or not op.opt(3, N.BoolFlags):
                raise ConvertError(f"{base}: only half-pixel bilinear resizing is supported")
            n, h, w, c = self.tensors[out]["shape"]
            y = self.resize(ins[0], [n, c, h, w], base)
        elif op.code == CUSTOM and op.custom == TRANSPOSE_CONV:
            y = self.transpose_conv(op)
        else:
            raise ConvertError(f"operator {op.code} {op.custom} is not supported")
        self.names[out] = y


def to_onnx(tflite_bytes):
    tensors, ops, inputs, outputs = read_tflite(tflite_bytes)
    if len(inputs) != 1 or len(outputs) != 1:
        raise ConvertError("expected one input and one output")
    n, side, _, channels = tensors[inputs[0]]["shape"]
    if channels != 3 or tensors[outputs[0]]["shape"][3] != 1:
        raise ConvertError("expected an RGB input and a one-plane output")
    wr = OnnxWriter(tensors)
    one = wr.const("one", np.array(1.0, np.float32))
    half = wr.const("half", np.array(0.5, np.float32))
    x01 = wr.node("Mul", [wr.node("Add", ["x", one], "rescale"), half], "rescale")
    wr.names[inputs[0]] = wr.resize(x01, [1, 3, side, side], "to_network")
    for op in ops:
        wr.emit(op)
    p = wr.resize(wr.names[outputs[0]], [1, 1, SIDE_IN, SIDE_IN], "to_output")
    background = wr.node("Sub", [one, p], "background")
    wr.nodes.append(helper.make_node("Concat", [background, p], [OUTPUT_NAME], name="planes", axis=1))
    graph = helper.make_graph(
        wr.nodes, "person_cutout",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, SIDE_IN, SIDE_IN])],
        [helper.make_tensor_value_info(OUTPUT_NAME, TensorProto.FLOAT, [1, 2, SIDE_IN, SIDE_IN])],
        wr.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)],
                              producer_name="mirun camcut-model")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


# ---- NumPy reference of the TFLite graph (NHWC, float32) ----

def np_resize(x, out_h, out_w):
    """Half-pixel bilinear resize of an NHWC array, coordinates clamped at the edges."""
    def axis(size_in, size_out):
        pos = (np.arange(size_out, dtype=np.float32) + 0.5) * (size_in / size_out) - 0.5
        pos = np.clip(pos, 0, size_in - 1)
        lo = np.floor(pos).astype(np.int64)
        hi = np.minimum(lo + 1, size_in - 1)
        return lo, hi, (pos - lo).astype(np.float32)
    y0, y1, fy = axis(x.shape[1], out_h)
    x0, x1, fx = axis(x.shape[2], out_w)
    fy, fx = fy[None, :, None, None], fx[None, None, :, None]
    top = x[:, y0][:, :, x0] * (1 - fx) + x[:, y0][:, :, x1] * fx
    bottom = x[:, y1][:, :, x0] * (1 - fx) + x[:, y1][:, :, x1] * fx
    return (top * (1 - fy) + bottom * fy).astype(np.float32)


def np_conv(x, w, b, o, depthwise):
    _, in_h, in_w, _ = x.shape
    kh, kw = w.shape[1:3]
    sh, sw, dh, dw = o["sh"], o["sw"], o["dh"], o["dw"]
    if o["padding"] == SAME:
        t, bt = same_pads(in_h, kh, sh, dh)
        l, r = same_pads(in_w, kw, sw, dw)
    else:
        t = bt = l = r = 0
    xp = np.pad(x, ((0, 0), (t, bt), (l, r), (0, 0)))
    out_h = (in_h + t + bt - (kh - 1) * dh - 1) // sh + 1
    out_w = (in_w + l + r - (kw - 1) * dw - 1) // sw + 1
    acc = np.zeros((1, out_h, out_w, w.shape[0] if not depthwise else w.shape[3]), np.float32)
    for i in range(kh):
        for j in range(kw):
            patch = xp[:, i * dh: i * dh + (out_h - 1) * sh + 1: sh, j * dw: j * dw + (out_w - 1) * sw + 1: sw]
            if depthwise:
                acc += patch * w[0, i, j]
            else:
                acc += patch @ w[:, i, j, :].T
    if b is not None:
        acc += b
    return np.maximum(acc, 0) if o["act"] == ACT_RELU else acc


def np_run(tflite_bytes, image_nhwc):
    tensors, ops, inputs, outputs = read_tflite(tflite_bytes)
    vals = {i: t["value"].astype(np.float32) for i, t in enumerate(tensors)
            if t["value"] is not None and t["value"].dtype != np.int32}
    vals[inputs[0]] = image_nhwc.astype(np.float32)
    for op in ops:
        a = [vals.get(i) for i in op.inputs]
        if op.code == DEQUANTIZE:
            y = a[0]
        elif op.code in (CONV_2D, DEPTHWISE_CONV_2D):
            y = np_conv(a[0], a[1], a[2] if len(a) > 2 else None, conv_options(op),
                        op.code == DEPTHWISE_CONV_2D)
        elif op.code == HARD_SWISH:
            y = a[0] * np.clip(a[0] + 3, 0, 6) / 6
        elif op.code == RELU:
            y = np.maximum(a[0], 0)
        elif op.code == LOGISTIC:
            y = 1 / (1 + np.exp(-a[0]))
        elif op.code in (ADD, MUL):
            y = a[0] + a[1] if op.code == ADD else a[0] * a[1]
            if op.opt(0, N.Int8Flags) == ACT_RELU:
                y = np.maximum(y, 0)
        elif op.code == AVERAGE_POOL_2D:
            y = a[0].mean(axis=(1, 2), keepdims=True)
        elif op.code == RESIZE_BILINEAR:
            _, h, w, _ = tensors[op.outputs[0]]["shape"]
            y = np_resize(a[0], h, w)
        elif op.code == CUSTOM and op.custom == TRANSPOSE_CONV:
            _, sw, sh = transpose_conv_options(op)
            w, b = a[1], a[2]  # O, kh, kw, I
            n, h, wd, _ = a[0].shape
            y = np.zeros((n, h * sh, wd * sw, w.shape[0]), np.float32)
            for i in range(sh):
                for j in range(sw):
                    y[:, i::sh, j::sw] = a[0] @ w[:, i, j, :].T
            y += b
        else:
            raise ConvertError(f"operator {op.code} {op.custom} is not supported")
        vals[op.outputs[0]] = y.astype(np.float32)
    return vals[outputs[0]]


def read_png_rgb(data):
    """8-bit RGB or RGBA, non-interlaced PNG to an HxWx3 uint8 array (enough for the reference photo)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ConvertError("reference picture is not a PNG")
    pos, idat, header = 8, b"", None
    while pos + 8 <= len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    depth, colour, interlace = header[8], header[9], header[12]
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ConvertError("reference picture must be 8-bit RGB or RGBA, not interlaced")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows = np.zeros((height, stride), np.int32)
    prev = np.zeros(stride, np.int32)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        f, cur = line[0], np.frombuffer(line[1:], np.uint8).astype(np.int32)
        if f == 2:
            cur = (cur + prev) & 255
        elif f in (1, 3, 4):
            out = cur.copy()
            for i in range(stride):
                a = out[i - bpp] if i >= bpp else 0
                b, c = prev[i], (prev[i - bpp] if i >= bpp else 0)
                if f == 1:
                    pred = a
                elif f == 3:
                    pred = (a + b) // 2
                else:
                    pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                    pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                out[i] = (out[i] + pred) & 255
            cur = out
        rows[y] = cur
        prev = cur
    return rows.reshape(height, width, bpp)[:, :, :3].astype(np.uint8)


def reference(tflite_bytes, photo):
    """The photo as one input in the cut-out's interface and the wrapped network's output."""
    rgb = read_png_rgb(photo).astype(np.float32)[None] / 255
    x = (np_resize(rgb, SIDE_IN, SIDE_IN) * 2 - 1).transpose(0, 3, 1, 2).astype(np.float32)
    tensors, _, inputs, _ = read_tflite(tflite_bytes)
    side = tensors[inputs[0]]["shape"][1]
    nhwc = np_resize((x.transpose(0, 2, 3, 1) + 1) * 0.5, side, side)
    with np.errstate(over="ignore"):
        p = np_resize(np_run(tflite_bytes, nhwc), SIDE_IN, SIDE_IN).transpose(0, 3, 1, 2)
    return x, np.concatenate([1 - p, p], axis=1).astype(np.float32)


def main(argv):
    if len(argv) not in (3, 5):
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    try:
        model = to_onnx(data)
        onnx.save(model, argv[2])
        if len(argv) == 5:
            with open(argv[4], "rb") as f:
                x, y = reference(data, f.read())
            with open(argv[3], "wb") as f:
                f.write(x.astype("<f4").tobytes() + y.astype("<f4").tobytes())
    except ConvertError as e:
        print(f"convert.py: {argv[1]}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
