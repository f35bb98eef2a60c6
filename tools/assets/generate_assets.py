#!/usr/bin/env python3
"""Generates every picture and sound cue Velto reads at run time.

Usage: generate_assets.py OUTPUT_DIR

The output is deterministic: the same generator gives the same bytes.
"""

import io
import os
import struct
import sys
import zlib

from PIL import Image, ImageFont

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from draw import SS, Pen, blank, mix, reduce  # noqa: E402
import emoticons  # noqa: E402
import sounds  # noqa: E402

SHEET_SIZE = (920, 1280)
WINDOW_ICON_SIZES = (16, 24, 32, 48, 64)

# The application icon resource has a fixed byte size; the PNG is padded with
# a private ancillary chunk (ignored by decoders) to reach it.
ICON_512_BYTES = 287987
PAD_CHUNK = b"vePa"

TEAL = (0, 200, 186)
BLUE = (0, 108, 214)
NAVY = (14, 46, 92)
BOLD_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

# Presence icons: base colour and the mark drawn on it.
PRESENCE = [
    ("online", 0, (125, 190, 0)),
    ("away", 14, (255, 200, 0)),
    ("dnd", 28, (230, 0, 0)),
    ("offline", 42, (150, 150, 150)),
]


def brighten(c, by=60):
    return tuple(min(255, v + by) for v in c)


def presence_icon(kind, base):
    img = blank(12, 12)
    pen = Pen(img)
    edge = tuple(int(v * 0.62) for v in base)
    pen.circle(6, 6, 5.6, fill=edge)
    orb = blank(12, 12)
    opn = Pen(orb)
    for i in range(12):  # radial shading toward an upper-left highlight
        t = i / 11
        opn.circle(6 - 1.2 * t, 6 - 1.2 * t, 4.9 * (1 - t) + 1.0, fill=mix(base, brighten(base), t))
    mask = blank(12, 12)
    Pen(mask).circle(6, 6, 4.9, fill=(255, 255, 255))
    orb.putalpha(mask.getchannel("A"))
    img.alpha_composite(orb)
    white = (255, 255, 255)
    if kind == "online":
        pen.stroke([(3.6, 6.2), (5.3, 7.9), (8.5, 4.3)], 1.3, white)
    elif kind == "away":
        pen.stroke([(6, 3.4), (6, 6.2), (8.0, 7.4)], 1.1, (120, 80, 0))
    elif kind == "dnd":
        pen.stroke([(3.6, 6), (8.4, 6)], 1.6, white)
    else:
        pen.circle(6, 6, 2.3, fill=(236, 236, 236))
    return reduce(img)


def spritesheet():
    sheet = Image.new("RGBA", SHEET_SIZE, (0, 0, 0, 0))
    for _, x, y, frames, draw in emoticons.ANIMATED:
        for f in range(frames):
            sheet.alpha_composite(draw(f), (x, y + 40 * f))
    # The presence strip overlays the first frames of the first two columns,
    # whose loops start low in the cell to leave it clear.
    strip = Image.new("RGBA", (54, 12), (0, 0, 0, 0))
    for kind, x, base in PRESENCE:
        strip.alpha_composite(presence_icon(kind, base), (x, 0))
    sheet.paste(strip, (0, 0))
    return sheet


def gradient(w, h, c0, c1):
    """A diagonal gradient from c0 (top left) to c1 (bottom right)."""
    ramp = Image.linear_gradient("L").rotate(45, expand=True, resample=Image.Resampling.BICUBIC)
    k = ramp.size[0]
    ramp = ramp.crop((k // 2 - 90, k // 2 - 90, k // 2 + 90, k // 2 + 90)).resize((w, h))
    return Image.composite(Image.new("RGBA", (w, h), c1 + (255,)),
                           Image.new("RGBA", (w, h), c0 + (255,)), ramp)


def bubble_shape(pen, x, y, s, fill):
    """The speech bubble of the mark: a soft square with a tail at the bottom left."""
    pen.rrect(x, y, x + s, y + s * 0.84, s * 0.3, fill=fill)
    pen.polygon([(x + s * 0.16, y + s * 0.62), (x + s * 0.1, y + s * 0.99),
                 (x + s * 0.48, y + s * 0.8)], fill=fill)


def v_shape(pen, x, y, s, fill):
    pen.stroke([(x + s * 0.27, y + s * 0.24), (x + s * 0.47, y + s * 0.6),
                (x + s * 0.74, y + s * 0.16)], s * 0.13, fill)


def mask_of(size, draw):
    img = blank(size[0], size[1], 1)
    draw(Pen(img, 1))
    return img.getchannel("A")


def mark(size, final=True):
    """The colour mark on transparency: gradient bubble, white V."""
    big = size * SS
    white = (255, 255, 255)
    shadow = mask_of((big, big), lambda p: bubble_shape(p, big * 0.05, big * 0.09, big * 0.9,
                                                        white))
    img = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    img.paste(Image.new("RGBA", (big, big), (0, 60, 120, 60)), (0, 0), shadow)
    body = gradient(big, big, TEAL, BLUE)
    body.putalpha(mask_of((big, big), lambda p: bubble_shape(p, big * 0.05, big * 0.05, big * 0.9,
                                                             white)))
    img.alpha_composite(body)
    gloss = Image.new("RGBA", (big, big), (255, 255, 255, 0))
    gl = mask_of((big, big), lambda p: p.ellipse(big * 0.42, big * 0.2, big * 0.36, big * 0.12,
                                                 fill=white))
    gl = Image.composite(gl.point(lambda a: a * 40 // 255), Image.new("L", (big, big), 0),
                         mask_of((big, big), lambda p: bubble_shape(p, big * 0.05, big * 0.05,
                                                                    big * 0.9, white)))
    gloss.putalpha(gl)
    img.alpha_composite(gloss)
    vee = Image.new("RGBA", (big, big), white + (255,))
    vee.putalpha(mask_of((big, big), lambda p: v_shape(p, big * 0.05, big * 0.05, big * 0.9,
                                                       white)))
    img.alpha_composite(vee)
    return reduce(img) if final else img


def tile_icon(size):
    """The opaque application icon: gradient tile, white bubble, gradient V."""
    big = size * SS
    white = (255, 255, 255)
    img = gradient(big, big, TEAL, BLUE)
    inset, s = big * 0.14, big * 0.72
    shadow = mask_of((big, big), lambda p: bubble_shape(p, inset, inset + big * 0.025, s, white))
    img.paste(Image.new("RGBA", (big, big), (0, 50, 110, 255)),
              (0, 0), shadow.point(lambda a: a * 70 // 255))
    img.paste(Image.new("RGBA", (big, big), white + (255,)), (0, 0),
              mask_of((big, big), lambda p: bubble_shape(p, inset, inset, s, white)))
    vee = gradient(big, big, mix(TEAL, BLUE, 0.1), BLUE)
    img.paste(vee, (0, 0), mask_of((big, big), lambda p: v_shape(p, inset, inset, s, white)))
    return reduce(img).convert("RGB")


def logo():
    """The mark beside the word "Velto", 2:1."""
    w, h = 400, 200
    img = blank(w, h)
    img.alpha_composite(mark(140, final=False), (8 * SS, 30 * SS))
    size = 88
    while True:  # the largest size at which the word fits beside the mark
        font = ImageFont.truetype(BOLD_FONT, size * SS)
        box = font.getbbox("Velto", anchor="lm", stroke_width=3 * SS)
        if box[2] - box[0] <= (w - 162) * SS:
            break
        size -= 2
    pen = Pen(img)
    pen.text(154, 104, "Velto", font, NAVY, anchor="lm", stroke=2.5, stroke_fill=(255, 255, 255))
    return reduce(img)


def default_avatar(size=256):
    """A neutral person silhouette on a soft disc."""
    img = blank(size, size, SS)
    pen = Pen(img)
    s = size / 100
    pen.circle(50 * s, 50 * s, 50 * s, fill=(206, 220, 232))
    person = blank(size, size, SS)
    pp = Pen(person)
    colour = (248, 251, 253)
    pp.circle(50 * s, 38 * s, 18 * s, fill=colour)
    pp.ellipse(50 * s, 94 * s, 34 * s, 30 * s, fill=colour)
    disc = blank(size, size, SS)
    Pen(disc).circle(50 * s, 50 * s, 49.5 * s, fill=colour)
    person.putalpha(Image.composite(person.getchannel("A"), Image.new("L", person.size, 0),
                                    disc.getchannel("A")))
    img.alpha_composite(person)
    return reduce(img)


def png_bytes(img):
    buf = io.BytesIO()
    img.save(buf, "PNG", optimize=True)
    return buf.getvalue()


def pad_png(data, target):
    """Inserts a private ancillary chunk before IEND so the file is target bytes."""
    iend = data.rfind(b"IEND") - 4
    need = target - len(data) - 12
    if need < 0:
        raise SystemExit(f"PNG is {len(data)} bytes, over the {target} byte budget")
    body = bytes(need)
    chunk = struct.pack(">I", need) + PAD_CHUNK + body + \
        struct.pack(">I", zlib.crc32(PAD_CHUNK + body) & 0xFFFFFFFF)
    return data[:iend] + chunk + data[iend:]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 2:
        raise SystemExit("usage: generate_assets.py OUTPUT_DIR")
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "Icon.png"), png_bytes(mark(256)))
    write(os.path.join(out, "Icon-512.png"), pad_png(png_bytes(tile_icon(512)), ICON_512_BYTES))
    write(os.path.join(out, "ui_master_spritesheet.png"), png_bytes(spritesheet()))
    write(os.path.join(out, "velto_logo.png"), png_bytes(logo()))
    write(os.path.join(out, "velto_logo_small.png"), png_bytes(mark(40)))
    write(os.path.join(out, "default_avatar.png"), png_bytes(default_avatar()))
    # Window and tray icons at the sizes desktops ask for, each drawn at its size.
    for size in WINDOW_ICON_SIZES:
        write(os.path.join(out, "icons", f"Icon-{size}.png"), png_bytes(mark(size)))
    sounds.write_sounds(os.path.join(out, "sounds"))


if __name__ == "__main__":
    main(sys.argv)
