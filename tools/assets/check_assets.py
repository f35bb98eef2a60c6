#!/usr/bin/env python3
"""Checks a generated asset directory against what the client reads from it.

Usage: check_assets.py ASSET_DIR

The layout below is written out independently of the generator on purpose,
so that a slip in the generator's tables shows up here.
"""

import array
import os
import struct
import sys
import wave

from PIL import Image, ImageChops, ImageStat

SHEET_SIZE = (920, 1280)
CELL = 40

# Presence icons: (name, x, colour test on the mean RGB of the icon).
PRESENCE = [
    ("Online", 0, lambda r, g, b: g > r + 20 and g > b + 40),
    ("Away", 14, lambda r, g, b: r > b + 60 and g > b + 40),
    ("Do Not Disturb", 28, lambda r, g, b: r > g + 60 and r > b + 60),
    ("other", 42, lambda r, g, b: max(r, g, b) - min(r, g, b) < 24),
]

# Shortcut, column x, first frame y, frames.
EMOTICONS = [
    ("(smile)", 0, 0, 32), ("(sad)", 40, 0, 32), ("(wink)", 80, 0, 32),
    ("(laugh)", 120, 0, 32), ("(cool)", 160, 0, 32), ("(surprised)", 200, 0, 32),
    ("(crying)", 280, 0, 32), ("(sweat)", 320, 0, 32), ("(kiss)", 360, 0, 32),
    ("(cheeky)", 400, 0, 32), ("(blush)", 440, 0, 32), ("(sleepy)", 480, 0, 32),
    ("(dull)", 520, 0, 32), ("(inlove)", 560, 0, 32), ("(egrin)", 600, 0, 32),
    ("(party)", 640, 0, 32), ("(beer)", 680, 40, 1), ("(dance)", 720, 0, 32),
    ("(rock)", 760, 0, 32), ("(punch)", 800, 0, 32), ("(flex)", 840, 0, 32),
    ("(highfive)", 880, 0, 32),
]

# Sound cue, longest allowed duration in seconds.
SOUNDS = [
    ("Login.wav", 2.5), ("MessageIncoming.wav", 2.5), ("MessageOutgoing.wav", 2.5),
    ("MessageReceived.wav", 2.5), ("FriendOnline.wav", 2.5), ("CallIncoming.wav", 8.0),
    ("CallOutgoing.wav", 8.0), ("CallHangup.wav", 2.5), ("EchoGreeting.wav", 2.5),
    ("Beep.wav", 2.5),
]

# Pictures that must decode: name, required size (or None), required mode (or None).
PICTURES = [
    ("Icon.png", None, None),
    ("Icon-512.png", (512, 512), "RGB"),
    ("velto_logo.png", None, None),
    ("velto_logo_small.png", None, None),
    ("default_avatar.png", None, None),
] + [(f"icons/Icon-{n}.png", (n, n), "RGBA") for n in (16, 24, 32, 48, 64)]
ICON_512_BYTES = 287987

failures = []


def fail(msg):
    failures.append(msg)


def coverage(img):
    """Fraction of the image's pixels that are more than faintly visible."""
    alpha = img.getchannel("A")
    return sum(alpha.point(lambda a: 1 if a > 32 else 0).getdata()) / (img.width * img.height)


def mean_rgb(img):
    """Mean colour of the visible pixels."""
    mask = img.getchannel("A").point(lambda a: 255 if a > 128 else 0)
    return ImageStat.Stat(img.convert("RGB"), mask).mean


def difference(a, b):
    """Mean absolute difference over all four channels, 0-255."""
    return sum(ImageStat.Stat(ImageChops.difference(a, b)).mean) / 4


def check_sheet(path):
    sheet = Image.open(path)
    if sheet.size != SHEET_SIZE:
        fail(f"sprite sheet is {sheet.size}, expected {SHEET_SIZE}")
        return
    sheet = sheet.convert("RGBA")
    for name, x, colour_ok in PRESENCE:
        icon = sheet.crop((x, 0, x + 12, 12))
        if coverage(icon) < 0.4:
            fail(f"presence icon {name} at x {x} is (nearly) empty")
        elif not colour_ok(*mean_rgb(icon)):
            fail(f"presence icon {name} at x {x} has the wrong colour {mean_rgb(icon)}")
    # Between the icons the strip must stay clear: the emoticon frames under it
    # are drawn low enough not to run into the icons.
    for x in (12, 26, 40):
        gap = sheet.crop((x, 0, x + 2, 12))
        if max(gap.getchannel("A").getdata()) > 40:
            fail(f"presence strip gap at x {x} is not clear")
    for name, x, y, frames in EMOTICONS:
        cells = [sheet.crop((x, y + CELL * f, x + CELL, y + CELL * (f + 1)))
                 for f in range(frames)]
        for f, cell in enumerate(cells):
            if coverage(cell) < 0.1:
                fail(f"{name} frame {f} is (nearly) empty")
        if frames == 1:
            continue
        steps = [difference(cells[f], cells[(f + 1) % frames]) for f in range(frames)]
        moving = sum(1 for s in steps if s > 0.05)
        spread = max(difference(cells[0], c) for c in cells)
        if moving < frames // 2:
            fail(f"{name}: only {moving} of {frames} frame changes show motion")
        if spread < 1.0:
            fail(f"{name}: frames barely differ (largest change {spread:.2f})")


def check_wav(path, longest):
    name = os.path.basename(path)
    try:
        with wave.open(path, "rb") as w:
            rate, width, channels = w.getframerate(), w.getsampwidth(), w.getnchannels()
            count = w.getnframes()
            raw = w.readframes(count)
    except (OSError, wave.Error, EOFError) as e:
        fail(f"{name}: does not decode as PCM WAV ({e})")
        return
    if width != 2 or channels not in (1, 2) or rate not in (22050, 44100, 48000):
        fail(f"{name}: {width * 8}-bit, {channels} channels, {rate} Hz is not an expected format")
        return
    duration = count / rate
    if not 0.1 <= duration <= longest:
        fail(f"{name}: {duration:.2f} s is outside 0.1-{longest} s")
    samples = array.array("h", raw)
    if sys.byteorder == "big":
        samples.byteswap()
    peak = max(abs(s) for s in samples) / 32768
    if peak >= 0.9:
        fail(f"{name}: peak {peak:.2f} of full scale is too loud or clipped")
    if peak < 0.1:
        fail(f"{name}: peak {peak:.2f} of full scale is too quiet")
    edge = int(0.004 * rate) * channels  # a hard start or stop clicks
    for where, part in (("start", samples[:edge]), ("end", samples[-edge:])):
        if max(abs(s) for s in part) / 32768 > 0.05:
            fail(f"{name}: the {where} is not faded")


def check_pictures(root):
    for name, size, mode in PICTURES:
        path = os.path.join(root, name)
        try:
            img = Image.open(path)
            img.load()
        except OSError as e:
            fail(f"{name}: does not decode ({e})")
            continue
        if size is not None and img.size != size:
            fail(f"{name}: size {img.size}, expected {size}")
        if mode is not None and img.mode != mode:
            fail(f"{name}: mode {img.mode}, expected {mode}")
    icon = os.path.join(root, "Icon-512.png")
    if os.path.exists(icon):
        with open(icon, "rb") as f:
            data = f.read()
        # IHDR: bit depth 8, colour type 2 (truecolour without alpha).
        depth, colour_type = struct.unpack(">BB", data[24:26])
        if (depth, colour_type) != (8, 2):
            fail(f"Icon-512.png: bit depth {depth}, colour type {colour_type}, expected 8-bit RGB")
        if len(data) != ICON_512_BYTES:
            fail(f"Icon-512.png: {len(data)} bytes, expected {ICON_512_BYTES}")
    logo = os.path.join(root, "velto_logo.png")
    if os.path.exists(logo):
        w, h = Image.open(logo).size
        if w != 2 * h:  # shown in 2:1 slots (200 x 100, 150 x 75, 120 x 60)
            fail(f"velto_logo.png: {w} x {h} is not 2:1")


def main(argv):
    if len(argv) != 2:
        raise SystemExit("usage: check_assets.py ASSET_DIR")
    root = argv[1]
    sheet = os.path.join(root, "ui_master_spritesheet.png")
    if os.path.exists(sheet):
        check_sheet(sheet)
    else:
        fail("ui_master_spritesheet.png is missing")
    for name, longest in SOUNDS:
        path = os.path.join(root, "sounds", name)
        if os.path.exists(path):
            check_wav(path, longest)
        else:
            fail(f"sounds/{name} is missing")
    check_pictures(root)
    font = os.path.join(root, "fonts", "Tahoma.ttf")
    if not os.path.exists(font):
        fail("fonts/Tahoma.ttf is missing")
    for msg in failures:
        print("FAIL:", msg)
    print(f"{'FAILED' if failures else 'ok'}: {root}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
