#!/usr/bin/env python3
"""The picture: parsed by an XML parser, self-contained, its names escaped;
rendered by rsvg-convert, and the pixels read back: over zeros followed by
random data the curve lies low in the first half and high in the second; a
single odd block among thousands still shows; and the file stays small
however many blocks there are, also from a pipe.

Usage: vuxmap_plot_test.py VUXMAP
"""
import os
import random
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

import checklist

VUXMAP = os.path.abspath(sys.argv[1])
SVG = "{http://www.w3.org/2000/svg}"
CURVE = (0x15, 0x65, 0xC0)
RED, GREEN = (0xD3, 0x2F, 0x2F), (0x4C, 0xAF, 0x50)
MiB = 1 << 20


def read_png(path):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG
    without interlacing: what rsvg-convert writes."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def render(svg, work):
    png = os.path.join(work, "render.png")
    subprocess.run(["rsvg-convert", "-o", png, svg], check=True, timeout=120)
    return read_png(png)


def near(pixel, colour, slack=40):
    return all(abs(p - c) <= slack for p, c in zip(pixel, colour))


def curve_by_column(rows):
    """For each pixel column, the rows where the curve's colour is."""
    columns = {}
    for y, row in enumerate(rows):
        for x, pixel in enumerate(row):
            if near(pixel, CURVE):
                columns.setdefault(x, []).append(y)
    return columns


def map_file(work, path, args, stdin=None):
    svg = os.path.join(work, "map.svg")
    if stdin is None:
        r = subprocess.run([VUXMAP, "-p", svg, "--format=csv"] + args + [path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
    else:
        with open(path, "rb") as f:
            cat = subprocess.Popen(["cat"], stdin=f, stdout=subprocess.PIPE)
            r = subprocess.run([VUXMAP, "-p", svg, "--format=csv"] + args, stdin=cat.stdout,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
            cat.stdout.close()
            cat.wait(timeout=60)
    assert r.returncode == 0, r.stderr
    return svg


def self_contained(svg):
    """Failures of XML well-formedness and of self-containment."""
    try:
        root = ET.parse(svg).getroot()
    except ET.ParseError as e:
        return [f"not well-formed XML: {e}"], None
    failures = []
    if root.tag != SVG + "svg":
        failures.append(f"root element {root.tag}")
    for element in root.iter():
        if element.tag in (SVG + "script", SVG + "image", SVG + "a", SVG + "foreignObject", SVG + "style"):
            failures.append(f"element {element.tag}")
        for name, value in element.attrib.items():
            if "href" in name or "url(" in value:
                failures.append(f"{element.tag} {name}={value!r}")
    return failures, root


def check_zeros_then_random(work):
    path = os.path.join(work, "zeros-random.bin")
    with open(path, "wb") as f:
        f.write(bytes(4 * MiB) + random.Random(3).randbytes(4 * MiB))
    svg = map_file(work, path, [])
    failures, root = self_contained(svg)
    if root is None:
        return failures
    title = "".join(root.find(SVG + "g").find(SVG + "text").itertext())
    if not title.startswith(path + ": entropy 4.") or "8 MiB" not in title:
        failures.append(f"title {title!r}")
    width, height, rows = render(svg, work)
    columns = curve_by_column(rows)
    if not columns:
        return failures + ["no curve in the rendering"]
    left, right = min(columns), max(columns)
    top = min(min(ys) for ys in columns.values())
    bottom = max(max(ys) for ys in columns.values())
    if bottom - top < 100:
        failures.append(f"the curve spans only rows {top}..{bottom}")
    middle = (left + right) // 2
    margin = (right - left) // 20
    for x, ys in columns.items():
        mean = sum(ys) / len(ys)
        if x < middle - margin and mean < bottom - 10:
            failures.append(f"column {x}: curve at row {mean:.0f}, not low (row {bottom})")
            break
        if x > middle + margin and mean > top + 10:
            failures.append(f"column {x}: curve at row {mean:.0f}, not high (row {top})")
            break
    # The verdict band under the curve: failing under zeros, passing under
    # random data.
    band = [row for row in rows[bottom + 3:bottom + 30]]
    reds = [x for row in band for x, p in enumerate(row) if near(p, RED, 20)]
    greens = [x for row in band for x, p in enumerate(row) if near(p, GREEN, 20)]
    if not reds or not greens or max(reds) > middle + margin or min(greens) < middle - margin:
        failures.append("the band is not red under the zeros and green under the random data")
    return failures


def check_spike_and_size(work):
    """One zero block among 4096 random ones, 4 KiB each (two blocks a
    column), from a file and from a pipe; then a million blocks."""
    failures = []
    path = os.path.join(work, "spike.bin")
    data = bytearray(random.Random(5).randbytes(16 * MiB))
    spike = 2345 * 4096
    data[spike:spike + 4096] = bytes(4096)
    with open(path, "wb") as f:
        f.write(data)
    for how, stdin in (("file", None), ("pipe", True)):
        svg = map_file(work, path, ["-s", "4K"], stdin)
        _, _, rows = render(svg, work)
        columns = curve_by_column(rows)
        top = min(min(ys) for ys in columns.values())
        low = [x for x, ys in columns.items() if max(ys) > top + 100]
        if not low or max(low) - min(low) > 3:
            failures.append(f"{how}: the zero block shows in columns {low[:10]}")
        else:
            expected = min(columns) + (max(columns) - min(columns)) * spike / len(data)
            if abs(min(low) - expected) > 3:
                failures.append(f"{how}: the zero block drawn at {min(low)}, not {expected:.0f}")
    few = os.path.getsize(map_file(work, path, ["-s", "4M"]))
    with open(path, "wb") as f:
        f.write(data[:MiB])
    for how, stdin in (("file", None), ("pipe", True)):
        size = os.path.getsize(map_file(work, path, ["-s", "1"], stdin))
        if size > 256 * 1024:
            failures.append(f"{how}: a million blocks made a picture of {size} bytes "
                            f"(four blocks: {few})")
    return failures


def check_column_range(work):
    """2 MiB of 1 KiB of random data and 1 KiB of zeros in turn, 1 KiB
    blocks: every column holds a random block and then a zero one, so each
    must be drawn over the whole range, its highest block not being its
    last, and none flat."""
    path = os.path.join(work, "alternating.bin")
    noise = random.Random(11)
    with open(path, "wb") as f:
        for _ in range(1024):
            f.write(noise.randbytes(1024) + bytes(1024))
    _, _, rows = render(map_file(work, path, ["-s", "1K"]), work)
    columns = curve_by_column(rows)
    if len(columns) < 1000:
        return [f"the curve covers {len(columns)} columns, not about 1024"]
    flat = [x for x, ys in sorted(columns.items()) if max(ys) - min(ys) < 150]
    # A column at either end may be cut by the antialiasing.
    return [f"columns drawn short of the range 0 to 7.8: {flat[:10]}"] if len(flat) > 2 else []


def check_names_and_panels(work):
    """Three inputs, three panels; a name with markup and stray bytes is
    escaped; bit mode labels its axis."""
    failures = []
    name = os.path.join(work.encode(), b"<a & 'b' \"c\"\x01\xff>.bin")
    with open(name, "wb") as f:
        f.write(bytes(range(256)) * 64)
    svg = os.path.join(work, "names.svg")
    r = subprocess.run([VUXMAP.encode(), b"-b", b"-p", svg.encode(), name, name, b"-"],
                       input=b"", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    if r.returncode != 0:
        return [f"status {r.returncode}, {r.stderr!r}"]
    problems, root = self_contained(svg)
    if root is None:
        return problems
    failures += problems
    panels = root.findall(SVG + "g")
    if len(panels) != 3 or float(root.get("height")) < 3 * 200:
        failures.append(f"{len(panels)} panels, height {root.get('height')}")
    title = "".join(panels[0].find(SVG + "text").itertext())
    shown = work + "/<a & 'b' \"c\"\\x01\\xff>.bin: entropy 1.000000 bits per bit"
    if not title.startswith(shown):
        failures.append(f"title {title!r}, not {shown!r}")
    if "".join(panels[2].find(SVG + "text").itertext()) != "-: empty":
        failures.append("the empty standard input's panel is not titled '-: empty'")
    texts = ["".join(t.itertext()) for t in root.iter(SVG + "text")]
    if "bits per bit" not in texts:
        failures.append("no axis label 'bits per bit'")
    render(svg, work)
    return failures


def main():
    with tempfile.TemporaryDirectory() as work:
        return checklist.report([
            ("zeros then random: low, then high", check_zeros_then_random(work)),
            ("a single block still shows; the size stays bounded", check_spike_and_size(work)),
            ("each column drawn over the range of its blocks", check_column_range(work)),
            ("names escaped, one panel an input", check_names_and_panels(work)),
        ])


if __name__ == "__main__":
    sys.exit(main())
