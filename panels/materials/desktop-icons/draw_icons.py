#!/usr/bin/python3
"""Draws the materials shell's icon set into this folder.

A squircle tile with a green-to-teal gradient carrying a small hexagonal
lattice cell (six atoms on a ring, one in the centre). Only the tile's outline
is antialiased into the alpha channel; everything inside the tile is opaque,
so the 32x32 image keeps a fixed count of opaque, clear and edge pixels.

Writes 32x32.png, 128x128.png, 128x128@2x.png, icon.png, icon.ico and
icon32.rgba (the raw 32x32 pixels, compiled into the program as the default
window icon). Python standard library only: run it again after changing the
drawing and commit the results.
"""

import math
import struct
import sys
import zlib
from pathlib import Path

# Tile outline: a superellipse corner of radius TILE_RADIUS (fraction of the
# size) and exponent TILE_EXPONENT. These two numbers fix the 32x32 edge:
# 952 opaque, 12 clear and 60 partly covered pixels.
TILE_RADIUS = 11.5 / 32
TILE_EXPONENT = 4.4

GREEN = (46, 160, 92)
TEAL = (16, 128, 138)
ATOM = (232, 255, 244)
CORE_ATOM = (178, 240, 214)
BOND = (206, 246, 230)

RING_RADIUS = 0.27   # lattice ring, fraction of the size
ATOM_RADIUS = 0.075
CORE_RADIUS = 0.085
BOND_HALF_WIDTH = 0.028


def tile_inside(x, y, size):
    """True when the point lies inside the squircle tile [0, size]^2."""
    r = TILE_RADIUS * size
    dx = max(r - x, x - (size - r), 0.0)
    dy = max(r - y, y - (size - r), 0.0)
    return (dx / r) ** TILE_EXPONENT + (dy / r) ** TILE_EXPONENT <= 1.0


def lattice(size):
    """Shapes of the lattice cell as (kind, geometry, colour), back to front."""
    c = size / 2
    ring = RING_RADIUS * size
    points = [(c + ring * math.cos(math.radians(90 + 60 * k)),
               c - ring * math.sin(math.radians(90 + 60 * k))) for k in range(6)]
    half = BOND_HALF_WIDTH * size
    shapes = []
    for k in range(6):
        shapes.append(("bond", (points[k], points[(k + 1) % 6], half), BOND))
    for k in (0, 2, 4):
        shapes.append(("bond", ((c, c), points[k], half), BOND))
    for p in points:
        shapes.append(("atom", (p, ATOM_RADIUS * size), ATOM))
    shapes.append(("atom", ((c, c), CORE_RADIUS * size), CORE_ATOM))
    return shapes


def shape_distance(shape, x, y):
    """Signed distance from the point to the shape's edge (negative inside)."""
    kind, geometry, _ = shape
    if kind == "atom":
        (cx, cy), r = geometry
        return math.hypot(x - cx, y - cy) - r
    (ax, ay), (bx, by), half = geometry
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(x - ax - t * vx, y - ay - t * vy) - half


def background(x, y, size):
    t = max(0.0, min(1.0, (x + y) / (2 * size)))
    return tuple(g + (b - g) * t for g, b in zip(GREEN, TEAL))


def sample_colour(x, y, size, shapes):
    colour = background(x, y, size)
    for shape in shapes:
        if shape_distance(shape, x, y) <= 0:
            colour = shape[2]
    return colour


def pixel_is_uniform(px, py, size, shapes):
    """True when one sample at the centre stands for the whole pixel."""
    corners = ((px, py), (px + 1, py), (px, py + 1), (px + 1, py + 1))
    # The tile is convex: four corners inside means the whole pixel is.
    if not all(tile_inside(x, y, size) for x, y in corners):
        return False
    cx, cy = px + 0.5, py + 0.5
    return all(abs(shape_distance(s, cx, cy)) > 0.75 for s in shapes)


def render(size):
    """RGBA bytes, rows top to bottom, colour not premultiplied."""
    shapes = lattice(size)
    n = 16 if size <= 64 else 6
    out = bytearray(size * size * 4)
    for py in range(size):
        for px in range(size):
            i = (py * size + px) * 4
            # The small sizes are sampled everywhere so their edge counts are exact.
            if size > 64 and pixel_is_uniform(px, py, size, shapes):
                rgb = sample_colour(px + 0.5, py + 0.5, size, shapes)
                out[i:i + 4] = bytes([round(v) for v in rgb] + [255])
                continue
            covered = 0
            acc = [0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    x = px + (sx + 0.5) / n
                    y = py + (sy + 0.5) / n
                    if not tile_inside(x, y, size):
                        continue
                    covered += 1
                    for k, v in enumerate(sample_colour(x, y, size, shapes)):
                        acc[k] += v
            if covered == 0:
                continue
            alpha = round(255 * covered / (n * n))
            out[i:i + 4] = bytes([round(v / covered) for v in acc] + [alpha])
    return bytes(out)


def png_bytes(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    stride = size * 4
    raw = b"".join(b"\x00" + rgba[y * stride:(y + 1) * stride] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bmp_icon_bytes(size, rgba):
    """Classic icon image: 32-bit BGRA bottom-up with its 1-bit AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    stride = size * 4
    pixels = bytearray()
    for y in reversed(range(size)):
        row = rgba[y * stride:(y + 1) * stride]
        for x in range(size):
            r, g, b, a = row[x * 4:x * 4 + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for y in reversed(range(size)):
        bits = bytearray(mask_stride)
        for x in range(size):
            if rgba[(y * size + x) * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico_bytes(images):
    """images: list of (size, rgba). Every entry is stored as a classic
    bitmap, 256 included: gdk-pixbuf's reader refuses PNG-compressed entries
    and misreads a file that mixes them with bitmaps."""
    payloads = [bmp_icon_bytes(size, rgba) for size, rgba in images]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for (size, _), data in zip(images, payloads):
        dim = 0 if size >= 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(payloads)


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent
    rendered = {size: render(size) for size in (16, 24, 32, 48, 64, 128, 256, 512)}
    files = {
        "32x32.png": png_bytes(32, rendered[32]),
        "128x128.png": png_bytes(128, rendered[128]),
        "128x128@2x.png": png_bytes(256, rendered[256]),
        "icon.png": png_bytes(512, rendered[512]),
        "icon.ico": ico_bytes([(s, rendered[s]) for s in (16, 24, 32, 48, 64, 256)]),
        "icon32.rgba": rendered[32],
    }
    for name, data in files.items():
        (folder / name).write_bytes(data)

    alphas = rendered[32][3::4]
    opaque = sum(1 for a in alphas if a == 255)
    clear = sum(1 for a in alphas if a == 0)
    print(f"32x32: {opaque} opaque, {clear} clear, {len(alphas) - opaque - clear} edge pixels")


if __name__ == "__main__":
    main()
