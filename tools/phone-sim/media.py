"""Small real media files for the simulated phone, in pure Python.

Pictures are baseline JPEGs built from flat 8x8 blocks: every block has one
colour, so each block needs only its DC coefficient and the encoder stays a few
dozen lines while the result is a genuine JPEG that any viewer opens. Videos
are Motion-JPEG AVI files made of such frames.
"""

import math
import struct

# Generated sample media are cached on disk under a key that includes this
# number, so any change below that alters the bytes produced must bump it, or
# simulators would go on serving files made by the old code.
VERSION = 1

# Standard luminance DC table (ITU T.81 Annex K); used for all three components.
_DC_BITS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
_DC_VALS = list(range(12))
# Every block is flat, so the only AC symbol ever written is end-of-block. Two
# codes of length 2 keep the table clear of the reserved all-ones code.
_AC_BITS = [0, 2] + [0] * 14
_AC_VALS = [0x00, 0xF0]


def _codes(bits, vals):
    table, code, k = {}, 0, 0
    for length in range(1, 17):
        for _ in range(bits[length - 1]):
            table[vals[k]] = format(code, "0%db" % length)
            code += 1
            k += 1
        code <<= 1
    return table


_DC = _codes(_DC_BITS, _DC_VALS)
_EOB = _codes(_AC_BITS, _AC_VALS)[0x00]


def _diff_code(diff):
    size = abs(diff).bit_length()
    extra = format(diff if diff > 0 else diff + (1 << size) - 1, "0%db" % size) if size else ""
    return _DC[size] + extra + _EOB


# The whole code of one flat block, by the difference of its DC from the previous block's.
_DIFF = {d: _diff_code(d) for d in range(-255, 256)}

_DIGITS = {
    "0": ("111", "101", "101", "101", "111"),
    "1": ("010", "110", "010", "010", "111"),
    "2": ("111", "001", "111", "100", "111"),
    "3": ("111", "001", "111", "001", "111"),
    "4": ("101", "101", "111", "001", "001"),
    "5": ("111", "100", "111", "001", "111"),
    "6": ("111", "100", "111", "101", "111"),
    "7": ("111", "001", "001", "001", "001"),
    "8": ("111", "101", "111", "101", "111"),
    "9": ("111", "101", "111", "001", "111"),
    "E": ("111", "100", "110", "100", "111"),
    "V": ("101", "101", "101", "101", "010"),
}


def _segment(marker, payload):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(payload) + 2) + payload


def encode_jpeg(blocks, gw, gh):
    """blocks: gw*gh (r, g, b) tuples, row by row; gives a JPEG of gw*8 x gh*8 px."""
    out = [b"\xff\xd8", _segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")]
    # Quantiser 8 for DC makes the quantised DC of a flat block equal to its level-shifted value.
    out.append(_segment(0xDB, b"\x00" + bytes([8] * 64)))
    sof = struct.pack(">BHHB", 8, gh * 8, gw * 8, 3)
    for comp in (1, 2, 3):
        sof += bytes([comp, 0x11, 0])
    out.append(_segment(0xC0, sof))
    out.append(_segment(0xC4, b"\x00" + bytes(_DC_BITS) + bytes(_DC_VALS)))
    out.append(_segment(0xC4, b"\x10" + bytes(_AC_BITS) + bytes(_AC_VALS)))
    out.append(_segment(0xDA, b"\x03\x01\x00\x02\x00\x03\x00\x00\x3f\x00"))
    bits = []
    append = bits.append
    memo = {}
    py = pb = pr = 0
    for rgb in blocks:
        ycc = memo.get(rgb)
        if ycc is None:
            r, g, b = rgb
            # For inputs in 0..255 all three stay within -128..127 after the level shift.
            ycc = memo[rgb] = (
                min(127, int(0.299 * r + 0.587 * g + 0.114 * b + 0.5) - 128),
                min(127, int(128.5 - 0.168736 * r - 0.331264 * g + 0.5 * b) - 128),
                min(127, int(128.5 + 0.5 * r - 0.418688 * g - 0.081312 * b) - 128),
            )
        y, cb, cr = ycc
        append(_DIFF[y - py])
        append(_DIFF[cb - pb])
        append(_DIFF[cr - pr])
        py, pb, pr = ycc
    s = "".join(bits)
    s += "1" * (-len(s) % 8)
    data = int(s, 2).to_bytes(len(s) // 8, "big") if s else b""
    out.append(data.replace(b"\xff", b"\xff\x00"))
    out.append(b"\xff\xd9")
    return b"".join(out)


def _hsv(h, s, v):
    i = int(h * 6) % 6
    f = h * 6 - int(h * 6)
    p, q, t = v * (1 - s), v * (1 - f * s), v * (1 - (1 - f) * s)
    r, g, b = [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)][i]
    return (r * 255, g * 255, b * 255)


class Scene:
    """A picture described independently of its resolution: a sky gradient, a
    sun, hills and a large label, all chosen from a few numbers."""

    def __init__(self, hue, sun_x, sun_y, label, hill=0.5):
        self.hue, self.sun_x, self.sun_y, self.label, self.hill = hue, sun_x, sun_y, label, hill

    def render(self, gw, gh, edited=False, frame=0, frames=1):
        sun_x = self.sun_x
        if frames > 1:
            sun_x = 0.1 + 0.8 * frame / (frames - 1)
        top = _hsv(self.hue, 0.55, 0.95)
        bottom = _hsv((self.hue + 0.12) % 1, 0.35, 1.0)
        ground = _hsv((self.hue + 0.4) % 1, 0.6, 0.55)
        sun = (255, 220, 90)
        aspect = gw / gh
        radius = 0.12
        # The label: big digits centred, about a third of the height tall.
        glyphs = [_DIGITS[ch] for ch in self.label if ch in _DIGITS]
        cols = max(1, len(glyphs) * 4 - 1)
        cell = max(1, min(gh // 15, gw // (cols + 2)))
        lx0 = (gw - cols * cell) // 2
        ly0 = (gh - 5 * cell) // 2
        horizons = [0.7 - 0.08 * math.sin((x + 0.5) / gw * 6.283 * self.hill + self.hue * 10) for x in range(gw)]
        label_cells = set()
        shaded = set()
        for gy in range(5 * cell):
            for gx in range(cols * cell):
                col, row = gx // cell, gy // cell
                if col % 4 == 3:
                    continue
                (label_cells if glyphs[col // 4][row][col % 4] == "1" else shaded).add((gx + lx0, gy + ly0))
        blocks = []
        for y in range(gh):
            v = (y + 0.5) / gh
            dy2 = (v - self.sun_y) ** 2
            for x in range(gw):
                if v > horizons[x]:
                    c = ground
                else:
                    k = v / horizons[x]
                    c = (top[0] * (1 - k) + bottom[0] * k, top[1] * (1 - k) + bottom[1] * k,
                         top[2] * (1 - k) + bottom[2] * k)
                    if (((x + 0.5) / gw - sun_x) * aspect) ** 2 + dy2 < radius * radius:
                        c = sun
                if (x, y) in label_cells:
                    c = (250, 250, 250)
                elif (x, y) in shaded:
                    c = (c[0] * 0.35, c[1] * 0.35, c[2] * 0.35)
                if edited:
                    # An edit the eye sees at once: warm, high-contrast colours.
                    c = (min(255, c[0] * 1.2 + 30), c[1] * 0.9, c[2] * 0.6)
                blocks.append((int(c[0]), int(c[1]), int(c[2])))
        return blocks

    def jpeg(self, width, height, edited=False, frame=0, frames=1):
        gw, gh = max(1, width // 8), max(1, height // 8)
        return encode_jpeg(self.render(gw, gh, edited, frame, frames), gw, gh)

    def thumb(self, width, height, px):
        """A JPEG whose longer side is about px pixels, keeping the aspect."""
        scale = px / max(width, height)
        return self.jpeg(max(8, int(width * scale)), max(8, int(height * scale)))


def encode_avi(frames, width, height, fps):
    """A Motion-JPEG AVI of the given JPEG frames."""

    def chunk(fourcc, data):
        return fourcc + struct.pack("<I", len(data)) + data + (b"\x00" if len(data) % 2 else b"")

    def lst(kind, data):
        return chunk(b"LIST", kind + data)

    biggest = max(len(f) for f in frames)
    avih = struct.pack(
        "<IIIIIIIIII16x", 1000000 // fps, biggest * fps, 0, 0x10, len(frames), 0, 1, biggest, width, height
    )
    strh = b"vidsMJPG" + struct.pack(
        "<IHHIIIIIIIIhhhh", 0, 0, 0, 0, 1, fps, 0, len(frames), biggest, 0xFFFFFFFF, 0, 0, 0, width, height
    )
    strf = struct.pack("<IiiHH4sIiiII", 40, width, height, 1, 24, b"MJPG", width * height * 3, 0, 0, 0, 0)
    hdrl = lst(b"hdrl", chunk(b"avih", avih) + lst(b"strl", chunk(b"strh", strh) + chunk(b"strf", strf)))
    movi_body, index, offset = [], [], 4
    for f in frames:
        c = chunk(b"00dc", f)
        index.append(b"00dc" + struct.pack("<III", 0x10, offset, len(f)))
        movi_body.append(c)
        offset += len(c)
    movi = lst(b"movi", b"".join(movi_body))
    idx1 = chunk(b"idx1", b"".join(index))
    body = b"AVI " + hdrl + movi + idx1
    return b"RIFF" + struct.pack("<I", len(body)) + body


def render(recipe):
    """The bytes a recipe describes: ("jpeg", scene, width, height, edited) or
    ("avi", scene, width, height, frames, fps), scene being the arguments of a
    Scene. A recipe is plain data so it can key a cache and cross processes."""
    kind, scene = recipe[0], Scene(*recipe[1])
    if kind == "jpeg":
        width, height, edited = recipe[2:]
        return scene.jpeg(width, height, edited=edited)
    width, height, frames, fps = recipe[2:]
    return encode_avi([scene.jpeg(width, height, frame=k, frames=frames) for k in range(frames)], width, height, fps)


def jpeg_size(data):
    """(width, height) from a JPEG's frame header, or None."""
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            return None
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2 : i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[i + 5 : i + 9])
            return w, h
        i += 2 + length
    return None
