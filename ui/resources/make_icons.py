#!/usr/bin/env python3
"""Draws the application icon: a chip with an upward arrow on it.

One list of shapes feeds every output, so the scalable icon, the 48x48
bitmap and the Windows icon (the same 48x48 image in 256 colours with a
transparency mask) cannot drift apart. Only the standard library is used (zlib + struct
for the PNG), so regenerating needs nothing beyond python3:

    python3 ui/resources/make_icons.py ui/resources
"""
import os
import struct
import sys
import zlib

SIZE = 48  # design grid; the SVG viewBox and the bitmap share it

PIN = "#8c96a8"
BODY = "#24508f"
DIE = "#3569b3"
ARROW = "#ffffff"

PIN_CENTRES = (15.0, 21.0, 27.0, 33.0)
PIN_HALF_WIDTH = 1.5


def _pins():
    shapes = []
    for c in PIN_CENTRES:
        lo, hi = c - PIN_HALF_WIDTH, c + PIN_HALF_WIDTH
        shapes.append(("rect", PIN, (4.0, lo, 10.0, hi), 0.8))    # left
        shapes.append(("rect", PIN, (38.0, lo, 44.0, hi), 0.8))   # right
        shapes.append(("rect", PIN, (lo, 4.0, hi, 10.0), 0.8))    # top
        shapes.append(("rect", PIN, (lo, 38.0, hi, 44.0), 0.8))   # bottom
    return shapes


# Painter's order: later shapes cover earlier ones.
SHAPES = _pins() + [
    ("rect", BODY, (9.0, 9.0, 39.0, 39.0), 4.0),
    ("rect", DIE, (12.0, 12.0, 36.0, 36.0), 2.5),
    ("poly", ARROW, ((24.0, 13.5), (33.0, 23.0), (28.0, 23.0), (28.0, 34.0),
                     (20.0, 34.0), (20.0, 23.0), (15.0, 23.0)), None),
]


def _in_rounded_rect(x, y, box, r):
    x0, y0, x1, y1 = box
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def _in_polygon(x, y, pts):
    inside = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def _hit(shape, x, y):
    kind, _, geom, r = shape
    if kind == "rect":
        return _in_rounded_rect(x, y, geom, r)
    return _in_polygon(x, y, geom)


def _rgb(colour):
    return tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5))


def render_png(px, samples=4):
    """RGBA rows, antialiased by averaging samples x samples points per pixel."""
    scale = SIZE / px
    rows = []
    for py in range(px):
        row = bytearray()
        for pxx in range(px):
            acc = [0, 0, 0]
            covered = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (pxx + (sx + 0.5) / samples) * scale
                    y = (py + (sy + 0.5) / samples) * scale
                    top = None
                    for shape in SHAPES:
                        if _hit(shape, x, y):
                            top = shape
                    if top is not None:
                        rgb = _rgb(top[1])
                        for k in range(3):
                            acc[k] += rgb[k]
                        covered += 1
            if covered:
                row += bytes(round(acc[k] / covered) for k in range(3))
                row.append(round(255 * covered / (samples * samples)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def encode_png(rows):
    height, width = len(rows), len(rows[0]) // 4

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + r for r in rows)  # filter type 0 on every row
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def _palette_of(rows):
    """The opaque pixels' colours, merged until 256 entries hold them all."""
    step = 1
    while True:
        colours = set()
        for r in rows:
            for i in range(0, len(r), 4):
                if r[i + 3] >= 128:
                    colours.add(tuple(min(255, round(r[i + k] / step) * step) for k in range(3)))
        if len(colours) <= 255:  # entry 0 is the transparent pixels' black
            return step, [(0, 0, 0)] + sorted(colours)
        step += 1


def encode_ico(rows):
    """One 8-bit image with its AND mask (1 = transparent), bottom row first."""
    height, width = len(rows), len(rows[0]) // 4
    step, palette = _palette_of(rows)
    index = {colour: i for i, colour in enumerate(palette)}
    xor = bytearray()
    mask = bytearray()
    mask_row = ((width + 31) // 32) * 4
    for r in reversed(rows):
        bits = bytearray(mask_row)
        for x in range(width):
            i = 4 * x
            if r[i + 3] >= 128:
                colour = tuple(min(255, round(r[i + k] / step) * step) for k in range(3))
                xor.append(index[colour])
            else:
                xor.append(0)
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, 8, 0,
                         len(xor) + len(mask), 0, 0, 256, 0)
    colours = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    colours += b"\0" * (4 * (256 - len(palette)))
    image = header + colours + bytes(xor) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", width, height, 0, 0, 1, 8, len(image), 6 + 16)
    return directory + entry + image


def render_svg():
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" '
           f'viewBox="0 0 {SIZE} {SIZE}">']
    for kind, colour, geom, r in SHAPES:
        if kind == "rect":
            x0, y0, x1, y1 = geom
            out.append(f'  <rect x="{x0:g}" y="{y0:g}" width="{x1 - x0:g}" '
                       f'height="{y1 - y0:g}" rx="{r:g}" fill="{colour}"/>')
        else:
            pts = " ".join(f"{x:g},{y:g}" for x, y in geom)
            out.append(f'  <polygon points="{pts}" fill="{colour}"/>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(outdir, "quorvel-update.svg"), "w", encoding="utf-8") as f:
        f.write(render_svg())
    with open(os.path.join(outdir, "quorvel-update-48.png"), "wb") as f:
        f.write(encode_png(render_png(48)))
    with open(os.path.join(outdir, "quorvel-update.ico"), "wb") as f:
        f.write(encode_ico(render_png(48)))


if __name__ == "__main__":
    main()
