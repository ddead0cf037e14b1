#!/usr/bin/env python3
"""Convert a small XPM picture (at most 16 colours) into a Windows .ico file.

The icon holds a single 4-bit image with its AND mask; pixels whose XPM
colour is "None" become transparent.  Only the standard library is used so
that the Windows resource check runs on any build machine.

Usage: xpm2ico.py input.xpm output.ico
"""

import re
import struct
import sys

# Colour names we may meet in hand-written pictures; anything else must be
# written as #RGB / #RRGGBB / #RRRRGGGGBBBB.
NAMED = {
    "black": (0, 0, 0), "maroon": (128, 0, 0), "green": (0, 128, 0),
    "olive": (128, 128, 0), "navy": (0, 0, 128), "purple": (128, 0, 128),
    "teal": (0, 128, 128), "silver": (192, 192, 192), "gray": (128, 128, 128),
    "grey": (128, 128, 128), "red": (255, 0, 0), "lime": (0, 255, 0),
    "yellow": (255, 255, 0), "blue": (0, 0, 255), "fuchsia": (255, 0, 255),
    "magenta": (255, 0, 255), "aqua": (0, 255, 255), "cyan": (0, 255, 255),
    "white": (255, 255, 255),
}
KEYS = ("c", "m", "g4", "g", "s")


class XpmError(Exception):
    pass


def c_strings(text):
    """The C string literals of the file, comments left out."""
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    out = []
    for m in re.finditer(r'"((?:[^"\\]|\\.)*)"', text):
        out.append(re.sub(r"\\(.)", r"\1", m.group(1)))
    return out


def parse_colour(value):
    s = value.strip()
    if s.lower() in ("none", "transparent"):
        return None
    if s.startswith("#"):
        h = s[1:]
        if not re.fullmatch(r"[0-9A-Fa-f]+", h) or len(h) % 3:
            raise XpmError("bad colour %r" % value)
        n = len(h) // 3
        comps = [int(h[i * n:(i + 1) * n], 16) for i in range(3)]
        # Keep the most significant 8 bits whatever the digit count.
        bits = 4 * n
        return tuple((v << (8 - bits)) if bits < 8 else (v >> (bits - 8))
                     for v in comps)
    key = s.lower().replace(" ", "")
    if key in NAMED:
        return NAMED[key]
    raise XpmError("unknown colour name %r" % value)


def colour_of(line, cpp):
    """The colour of one XPM colour line, preferring the colour visual."""
    toks = line[cpp:].split()
    found = {}
    i = 0
    while i < len(toks):
        k = toks[i]
        if k not in KEYS:
            raise XpmError("bad colour line %r" % line)
        j = i + 1
        while j < len(toks) and toks[j] not in KEYS:
            j += 1
        found[k] = " ".join(toks[i + 1:j])
        i = j
    for k in KEYS:
        if k in found:
            return parse_colour(found[k])
    raise XpmError("no colour in line %r" % line)


def read_xpm(path):
    with open(path, encoding="latin-1") as f:
        text = f.read()
    if "XPM" not in text.split("\n", 1)[0]:
        raise XpmError("%s: not an XPM file" % path)
    strs = c_strings(text)
    if not strs:
        raise XpmError("%s: no data" % path)
    head = strs[0].split()
    w, h, ncol, cpp = (int(v) for v in head[:4])
    if len(strs) < 1 + ncol + h:
        raise XpmError("%s: truncated" % path)
    table = {}
    for line in strs[1:1 + ncol]:
        table[line[:cpp]] = colour_of(line, cpp)
    rows = []
    for y, line in enumerate(strs[1 + ncol:1 + ncol + h]):
        if len(line) < w * cpp:
            raise XpmError("%s: row %d too short" % (path, y))
        try:
            rows.append([table[line[x * cpp:(x + 1) * cpp]] for x in range(w)])
        except KeyError as e:
            raise XpmError("%s: row %d: unknown pixel %s" % (path, y, e))
    return w, h, rows


def ico_bytes(w, h, rows):
    if not (1 <= w <= 256 and 1 <= h <= 256):
        raise XpmError("icon size %dx%d out of range" % (w, h))
    palette = []
    for row in rows:
        for c in row:
            if c is not None and c not in palette:
                palette.append(c)
    if len(palette) > 16:
        raise XpmError("%d colours, a 4-bit icon holds 16" % len(palette))
    palette += [(0, 0, 0)] * (16 - len(palette))

    xor_stride = ((w * 4 + 31) // 32) * 4
    and_stride = ((w + 31) // 32) * 4
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # DIB rows run bottom-up
        line = bytearray(xor_stride)
        bits = bytearray(and_stride)
        for x, c in enumerate(row):
            if c is None:
                idx = 0  # black under the mask leaves the screen untouched
                bits[x // 8] |= 0x80 >> (x % 8)
            else:
                idx = palette.index(c)
            line[x // 2] |= idx << (4 if x % 2 == 0 else 0)
        xor += line
        mask += bits

    # The DIB height counts the colour image and the mask together.
    header = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 4, 0,
                         len(xor) + len(mask), 0, 0, 16, 0)
    pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    image = header + pal + bytes(xor) + bytes(mask)

    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", w % 256, h % 256, 16, 0, 1, 4,
                        len(image), 6 + 16)
    return icondir + entry + image


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: %s input.xpm output.ico\n" % argv[0])
        return 2
    try:
        w, h, rows = read_xpm(argv[1])
        data = ico_bytes(w, h, rows)
    except (OSError, ValueError, XpmError) as e:
        sys.stderr.write("xpm2ico: %s\n" % e)
        return 1
    with open(argv[2], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
