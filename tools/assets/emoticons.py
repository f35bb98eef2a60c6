"""The animated emoticons of the sprite sheet: 40 x 40 frames, 32 per loop.

Each emoticon is a function of the frame index that returns one finished
40 x 40 RGBA frame. Faces share one renderer driven by a small state record;
hands and objects are drawn directly.
"""

import math
from dataclasses import dataclass, field

from PIL import Image, ImageFont

from draw import (SS, Pen, Pose, blank, blink, ellipse_pts, heart_pts, mix, parabola, ramp,
                  reduce, rotate_pts, smooth, star_pts, wave, window)

CELL = 40
FRAMES = 32

FACE_LIGHT = (255, 238, 140)
FACE_BASE = (253, 200, 54)
FACE_EDGE = (240, 160, 28)
OUTLINE = (168, 100, 18)
INK = (84, 46, 14)
MOUTH = (122, 38, 30)
TONGUE = (238, 98, 112)
WHITE = (255, 255, 255)
BLUSH = (255, 104, 118)
TEAR = (84, 176, 255)
HEART = (232, 36, 72)
HEART_DARK = (160, 16, 44)
SKIN = (253, 206, 70)
SKIN_EDGE = (176, 112, 24)
TEAL = (0, 184, 178)
BLUE = (0, 120, 215)

_face_cache = {}


def face_base(tint=0.0):
    """The shaded disc every face starts from; tint blends toward pink."""
    key = round(tint, 3)
    if key in _face_cache:
        return _face_cache[key].copy()
    size = CELL * SS
    grad = Image.radial_gradient("L").resize((int(size * 1.25), int(size * 1.25)))
    mask = Image.new("L", (size, size), 255)
    off = int(size * 0.38 - grad.size[0] / 2)
    mask.paste(grad, (off, int(size * 0.32 - grad.size[1] / 2)))
    edge = mix(FACE_EDGE, (240, 120, 110), tint)
    light = mix(FACE_LIGHT, (255, 214, 190), tint)
    shade = Image.composite(Image.new("RGBA", (size, size), rgba4(edge)),
                            Image.new("RGBA", (size, size), rgba4(light)), mask)
    disc = blank(CELL, CELL)
    pen = Pen(disc)
    pen.circle(20, 20, 17.6, fill=OUTLINE)
    inner = blank(CELL, CELL)
    Pen(inner).circle(20, 20, 16.5, fill=WHITE)
    shade.putalpha(inner.getchannel("A"))
    disc.alpha_composite(shade)
    gloss = pen.layer()
    gloss.ellipse(14, 9.5, 6.5, 3.6, fill=WHITE)
    pen.paste(gloss, 0.45)
    _face_cache[key] = disc
    return disc.copy()


def rgba4(c):
    return tuple(c[:3]) + (255,)


@dataclass
class Face:
    eyes: str = "open"  # open, happy, closed, squeeze, wide, half, heart, none
    open_l: float = 1.0
    open_r: float = 1.0
    look: tuple = (0.0, 0.0)
    eye_y: float = 16.0
    heart_scale: float = 1.0
    brows: str = ""  # sad, angry, raised
    brow_lift: float = 0.0
    mouth: str = "smile"  # smile, frown, open, o, flat, wavy, grin, kiss, tongue, none
    amount: float = 1.0
    mouth_dx: float = 0.0
    mouth_y: float = 0.0
    tilt: float = 0.0  # raises the right corner of the mouth
    tongue_dx: float = 0.0
    blush: float = 0.0
    tint: float = 0.0
    extra: list = field(default_factory=list)  # callables (pen) drawn on top


def draw_face(st):
    img = face_base(st.tint)
    pen = Pen(img)
    if st.blush > 0:
        cheeks = pen.layer()
        cheeks.ellipse(10.5, 23.5, 3.8, 2.4, fill=BLUSH)
        cheeks.ellipse(29.5, 23.5, 3.8, 2.4, fill=BLUSH)
        pen.paste(cheeks, min(1.0, st.blush) * 0.8)
    draw_brows(pen, st)
    draw_eyes(pen, st)
    draw_mouth(pen, st)
    for fn in st.extra:
        fn(pen)
    return img


def draw_brows(pen, st):
    y = 10.0 - st.brow_lift
    if st.brows == "sad":
        pen.stroke([(10.2, y + 1.4), (16.0, y - 0.8)], 1.5, INK)
        pen.stroke([(29.8, y + 1.4), (24.0, y - 0.8)], 1.5, INK)
    elif st.brows == "angry":
        pen.stroke([(10.0, y - 0.6), (16.4, y + 1.8)], 1.7, INK)
        pen.stroke([(30.0, y - 0.6), (23.6, y + 1.8)], 1.7, INK)
    elif st.brows == "raised":
        pen.stroke(parabola(13.5, y, 3.2, -1.4), 1.4, INK)
        pen.stroke(parabola(26.5, y, 3.2, -1.4), 1.4, INK)
    elif st.brows == "left":
        pen.stroke(parabola(13.5, y - 1.0, 3.2, -1.4), 1.4, INK)


def draw_eyes(pen, st):
    y = st.eye_y
    lx, ly = st.look
    for x, openness in ((13.5, st.open_l), (26.5, st.open_r)):
        kind = st.eyes
        if kind == "open":
            if openness < 0.25:
                pen.stroke(parabola(x, y + 0.6, 2.6, 0.7), 1.4, INK)
            else:
                pen.ellipse(x + lx, y + ly, 2.3, 3.3 * openness, fill=INK)
                if openness > 0.6:
                    pen.circle(x + lx + 0.8, y + ly - 1.3 * openness, 0.8, fill=WHITE)
        elif kind == "happy":
            if openness < 0.5:  # wink on a happy face still closes the same way
                pen.stroke(parabola(x, y + 0.6, 2.6, 0.7), 1.5, INK)
            else:
                pen.stroke(parabola(x, y + 1.2, 2.9, -2.6), 1.6, INK)
        elif kind == "closed":
            pen.stroke(parabola(x, y, 3.0, 1.8), 1.5, INK)
        elif kind == "squeeze":
            d = 1 if x < 20 else -1
            pen.stroke([(x - 2.4 * d, y - 2.0), (x + 2.2 * d, y), (x - 2.4 * d, y + 2.0)],
                       1.5, INK)
        elif kind == "wide":
            pen.ellipse(x, y, 3.7, 4.4 * max(openness, 0.1), fill=WHITE, outline=INK,
                        width=1.1)
            pen.circle(x + lx, y + ly, 1.9, fill=INK)
            pen.circle(x + lx + 0.6, y + ly - 0.7, 0.6, fill=WHITE)
        elif kind == "half":
            if openness < 0.25:
                pen.stroke([(x - 2.8, y + 0.5), (x + 2.8, y + 0.5)], 1.4, INK)
            else:
                pts = ellipse_pts(x + lx, y + 0.2, 2.5, 2.8 * openness, 0, 180, 20)
                pen.polygon(pts, fill=INK)
                pen.stroke([(x - 3.2, y + 0.1), (x + 3.2, y + 0.1)], 1.4, INK)
        elif kind == "heart":
            s = 4.0 * st.heart_scale
            pen.polygon(heart_pts(x, y, s), fill=HEART, outline=HEART_DARK, width=0.8)
            hl = pen.layer()
            hl.ellipse(x - s * 0.4, y - s * 0.35, s * 0.26, s * 0.18, fill=WHITE)
            pen.paste(hl, 0.8)


def draw_mouth(pen, st):
    cx = 20 + st.mouth_dx
    y = 24.5 + st.mouth_y
    a = st.amount
    kind = st.mouth
    if kind == "smile":
        pen.stroke(parabola(cx, y, 7.0, 4.2 * a, tilt=-st.tilt), 1.7, INK)
    elif kind == "frown":
        pen.stroke(parabola(cx, y + 4.5, 6.0, -3.2 * a, tilt=-st.tilt), 1.7, INK)
    elif kind == "flat":
        pen.stroke([(cx - 5.0, y + 2.5 + st.tilt), (cx + 5.0, y + 2.5 - st.tilt)], 1.6, INK)
    elif kind == "wavy":
        pts = [(cx - 6 + i * 0.5, y + 3 + 0.9 * math.sin(i * 0.5 * 1.6 + a)) for i in range(25)]
        pen.stroke(pts, 1.5, INK)
    elif kind == "o":
        pen.ellipse(cx, y + 3.0, 2.6 * a, 3.0 * a, fill=MOUTH, outline=INK, width=1.0)
    elif kind == "open":
        half = 7.6
        depth = 8.0 * a
        top = [(cx - half + 2 * half * i / 16, y - 1.2 + 0.9 * (1 - (1 - i / 8) ** 2))
               for i in range(17)]
        bottom = parabola(cx, y - 1.2, half, depth, 20)[::-1]
        shape = top + bottom
        pen.polygon(shape, fill=MOUTH)
        inside = pen.layer()
        inside.ellipse(cx, y - 1.2 + depth * 0.95, half * 0.6, depth * 0.45, fill=TONGUE)
        inside.polygon([(cx - half, y - 2), (cx + half, y - 2), (cx + half, y + 0.9),
                        (cx - half, y + 0.9)], fill=WHITE)
        pen.paste(inside, clip=shape)
        pen.stroke(shape + shape[:1], 1.1, INK)
    elif kind == "wail":
        half = 6.0
        top = parabola(cx, y + 3.2, half, -3.6 * a, 16)
        bottom = parabola(cx, y + 3.2, half, 1.6 * a, 16)[::-1]
        shape = top + bottom
        pen.polygon(shape, fill=MOUTH)
        inside = pen.layer()
        inside.ellipse(cx, y + 4.6, half * 0.55, 1.6, fill=TONGUE)
        pen.paste(inside, clip=shape)
        pen.stroke(shape + shape[:1], 1.1, INK)
    elif kind == "grin":
        half = 8.6
        top = parabola(cx, y - 0.6, half, 1.2 + st.tilt, 16)
        bottom = parabola(cx, y - 0.6, half, 6.8 * a, 20)[::-1]
        shape = top + bottom
        pen.polygon(shape, fill=WHITE)
        teeth = pen.layer()
        teeth.stroke([(cx - half, y + 2.3), (cx + half, y + 2.3)], 0.8, (150, 120, 110))
        for k in (-5.0, -1.7, 1.7, 5.0):
            teeth.stroke([(cx + k, y), (cx + k, y + 7)], 0.7, (150, 120, 110))
        pen.paste(teeth, clip=shape)
        pen.stroke(shape + shape[:1], 1.2, INK)
    elif kind == "kiss":
        s = a
        x0, y0 = cx + 2.0, y + 2.8
        pen.ellipse(x0, y0 - 1.3 * s, 2.4 * s, 1.6 * s, fill=(226, 70, 96), outline=INK, width=0.9)
        pen.ellipse(x0, y0 + 1.3 * s, 2.4 * s, 1.6 * s, fill=(226, 70, 96), outline=INK, width=0.9)
        pen.stroke([(x0 - 1.8 * s, y0), (x0 + 1.8 * s, y0)], 0.9, INK)
    elif kind == "tongue":
        pen.stroke(parabola(cx, y, 7.0, 3.4, tilt=-st.tilt), 1.7, INK)
        tx = cx + 1.5 + st.tongue_dx
        ty = y + 3.1
        tongue = ellipse_pts(tx, ty + 0.4, 3.1, 4.0 * a, 0, 180, 20) + [(tx - 3.1, ty - 0.4),
                                                                        (tx + 3.1, ty - 0.4)]
        pen.polygon(tongue, fill=TONGUE, outline=INK, width=1.0)
        pen.stroke([(tx, ty + 0.3), (tx, ty + 2.4 * a)], 0.8, (190, 60, 80))
        pen.stroke(parabola(cx, y, 7.0, 3.4, tilt=-st.tilt), 1.7, INK)


def frame(local, pose=None, world=None):
    """Finishes a frame: local layer moved by the pose, then world drawing."""
    img = local if pose is None else pose.apply(local)
    if world is not None:
        world(Pen(img))
    return reduce(img)


def canvas():
    return blank(CELL, CELL)


# Frame 0 of the first two columns sits under the presence icon strip (rows
# 0-11), so those loops start with the face squashed low in the cell.
def squash(amount, dy=0.0):
    """Squash by amount (0 = none, 1 = the landing pose) about the chin."""
    sy = 1 - 0.26 * amount
    return Pose(sx=1 + 0.15 * amount, sy=sy, dy=dy + 1.5 * amount, ax=20, ay=37)


def smile(f):
    st = Face(open_l=blink(f, 12), open_r=blink(f, 12), amount=1.0 + 0.2 * ramp(f, 20, 24))
    if f < 4:
        pose = squash([1.0, 0.55, 0.2, 0.0][f])
    elif f >= 22:
        u = (f - 22) / 10
        pose = Pose(dy=-2.4 * math.sin(math.pi * u), sy=1 + 0.05 * math.sin(math.pi * u),
                    sx=1 - 0.03 * math.sin(math.pi * u), ax=20, ay=37)
    else:
        pose = None
    return frame(draw_face(st), pose)


def sad(f):
    tear = ramp(f, 10, 14)
    drop_y = 20.5 + 9 * ramp(f, 16, 28)

    def tear_fn(pen):
        if 10 <= f < 30:
            lay = pen.layer()
            r = 1.1 + 0.5 * tear
            lay.polygon([(12.2 - r, drop_y), (12.2, drop_y - 2.6 * r), (12.2 + r, drop_y)],
                        fill=TEAR)
            lay.circle(12.2, drop_y, r, fill=TEAR)
            lay.circle(11.8, drop_y - 0.3, 0.35 * r, fill=WHITE)
            pen.paste(lay, tear * (1 - ramp(f, 27, 30)))

    st = Face(brows="sad", open_l=blink(f, 7), open_r=blink(f, 7), look=(0, 0.8),
              mouth="frown", amount=1.0 + 0.25 * wave(f, 16), extra=[tear_fn])
    if f < 7:
        pose = squash(1 - smooth(f / 6))
    else:
        pose = squash(0.35 * ramp(f, 20, 31))
    return frame(draw_face(st), pose)


def wink(f):
    w = window(f, 10, 16, 2)
    open_r = 1 - w
    st = Face(eyes="open", open_r=open_r, open_l=1.0, brows="left", brow_lift=1.5 * w,
              mouth="smile", amount=1.0 + 0.3 * w, tilt=1.6 * w, mouth_dx=0.8 * w)
    if open_r < 0.25:
        st.eyes = "happy"
        st.open_l = 1.0
        st.open_r = 0.0
    pose = Pose(angle=7 * w, dy=-0.8 * w + 0.6 * wave(f, 16))
    return frame(draw_face(st), pose)


def laugh(f):
    bounce = abs(math.sin(math.pi * f / 4))
    st = Face(eyes="squeeze", mouth="open", amount=0.85 + 0.2 * bounce, mouth_y=-0.5)

    def tears(pen):
        lay = pen.layer()
        for x, d in ((7.0, -1), (33.0, 1)):
            y = 15.5 + 2.0 * bounce
            lay.circle(x, y, 1.4, fill=TEAR)
            lay.polygon([(x - 1.3, y - 0.4), (x - 0.6 * d, y - 3.0), (x + 1.3, y - 0.4)], fill=TEAR)
        pen.paste(lay, 0.9)

    st.extra.append(tears)
    pose = Pose(dy=-1.8 * bounce, angle=5 * wave(f, 16), ax=20, ay=36)
    return frame(draw_face(st), pose)


def cool(f):
    lift = window(f, 22, 25, 2)
    glint = ramp(f, 5, 15)

    def shades(pen):
        y = 12.2 - 1.6 * lift
        lenses = []
        for x0 in (7.5, 21.0):
            pts = [(x0, y), (x0 + 11.5, y), (x0 + 11.0, y + 5.0)] + \
                ellipse_pts(x0 + 5.6, y + 4.6, 5.4, 3.4, 0, 180, 12) + [(x0 + 0.3, y + 5.0)]
            pen.polygon(pts, fill=(30, 34, 46), outline=(12, 12, 20), width=0.9)
            lenses.append(pts)
        pen.stroke([(18.5, y + 1.2), (21.5, y + 1.2)], 1.3, (12, 12, 20))
        pen.stroke([(3.2, y + 1.8), (7.6, y + 0.8)], 1.2, (12, 12, 20))
        pen.stroke([(36.8, y + 1.8), (32.4, y + 0.8)], 1.2, (12, 12, 20))
        shine = pen.layer()
        gx = 4 + 34 * glint
        shine.polygon([(gx, y - 1), (gx + 2.6, y - 1), (gx - 3.0, y + 9), (gx - 5.6, y + 9)],
                      fill=WHITE)
        for pts in lenses:
            pen.paste(shine, 0.7 if 0 < glint < 1 else 0.0, clip=pts)
            edge = pen.layer()
            edge.stroke([(pts[0][0] + 1.2, pts[0][1] + 1.0), (pts[0][0] + 4.5, pts[0][1] + 1.0)],
                        0.9, (120, 140, 170))
            pen.paste(edge, 0.8)

    st = Face(eyes="open", eye_y=15.5 - 1.6 * lift, mouth="smile", amount=0.75, tilt=2.0,
              mouth_dx=1.0, brows="raised" if lift > 0.5 else "", brow_lift=2.5)
    st.extra.append(shades)
    pose = Pose(dy=0.9 * wave(f, 16), angle=2.5 * wave(f, 32))
    return frame(draw_face(st), pose)


def surprised(f):
    shock = window(f, 9, 23, 2)
    jump = window(f, 9, 10, 1)
    st = Face(eyes="wide" if shock > 0.3 else "open", open_l=blink(f, 27), open_r=blink(f, 27),
              brows="raised", brow_lift=2.2 * shock, mouth="o", amount=0.7 + 0.65 * shock)
    if shock <= 0.3:
        st.brows = ""
    tremble = 0.35 * shock * (1 if f % 2 else -1)
    pose = Pose(dy=-3.0 * jump + 0.5 * wave(f, 32), sy=1 + 0.06 * jump, sx=1 - 0.04 * jump,
                dx=tremble, ax=20, ay=37)
    return frame(draw_face(st), pose)


def crying(f):
    def tears(pen):
        lay = pen.layer()
        for x, d in ((12.0, -1), (28.0, 1)):
            lay.stroke([(x, 18.5), (x + 1.0 * d, 24), (x + 1.6 * d, 31)], 2.2, (150, 210, 255))
            for k in range(3):
                u = ((f + k * 32 / 3 + (0 if d < 0 else 5)) % 32) / 32
                y = 19 + 20 * u
                xx = x + 1.8 * d * u
                r = 1.25
                lay.circle(xx, y, r, fill=TEAR)
                lay.polygon([(xx - r, y - 0.3), (xx, y - 2.8), (xx + r, y - 0.3)], fill=TEAR)
        pen.paste(lay, 0.95)

    st = Face(eyes="closed", brows="sad", mouth="wail", amount=1.0 + 0.15 * wave(f, 4),
              mouth_y=1.0, extra=[tears])
    st.eye_y = 16.5
    img = draw_face(st)
    pose = Pose(dx=0.6 * wave(f, 8), angle=2.5 * wave(f, 16))
    return frame(img, pose)


def sweat(f):
    u = ramp(f, 0, 24)

    def drop(pen):
        if f < 30:
            y = 6.5 + 11 * u
            lay = pen.layer()
            lay.circle(31.0, y, 2.2, fill=TEAR, outline=(40, 120, 210), width=0.7)
            lay.polygon([(29.0, y - 0.8), (31.0, y - 5.0), (33.0, y - 0.8)], fill=TEAR)
            lay.circle(30.3, y - 0.5, 0.6, fill=WHITE)
            pen.paste(lay, 1 - ramp(f, 25, 30))

    st = Face(eyes="open", look=(1.1 if f < 16 else -0.9, 0.2), brows="sad",
              open_l=blink(f, 26), open_r=blink(f, 26), mouth="grin", amount=0.5, tilt=0.0,
              extra=[drop])
    pose = Pose(dx=0.35 if f % 2 else -0.35)
    return frame(draw_face(st), pose)


def kiss(f):
    closed = window(f, 7, 25, 2)
    pucker = 1.0 + 0.14 * wave(f, 8) * closed
    st = Face(eyes="closed" if closed > 0.5 else "open", mouth="kiss" if closed > 0.15 else "smile",
              amount=pucker if closed > 0.15 else 0.8, blush=0.5 * closed)
    st.eye_y = 15.5

    def heart(pen):
        if 10 <= f < 30:
            u = (f - 10) / 19
            x, y = 26 + 7 * u, 26 - 16 * u + 1.5 * math.sin(u * 6)
            lay = pen.layer()
            lay.polygon(heart_pts(x, y, 2.0 + 3.2 * smooth(u * 1.6)), fill=HEART,
                        outline=HEART_DARK, width=0.7)
            pen.paste(lay, 1 - ramp(f, 25, 30))

    return frame(draw_face(st), Pose(angle=-4 * closed), world=heart)


def cheeky(f):
    st = Face(eyes="open", open_l=blink(f, 20), open_r=min(blink(f, 20), 0.75 + 0.25 * wave(f, 32)),
              mouth="tongue", amount=1.0 + 0.1 * wave(f, 8), tongue_dx=1.4 * wave(f, 8),
              tilt=0.8)
    return frame(draw_face(st), Pose(angle=6 * wave(f, 32), dy=-0.5 * abs(wave(f, 16))))


def blush(f):
    glow = 0.5 - 0.5 * math.cos(2 * math.pi * f / 32)

    def lines(pen):
        if glow > 0.5:
            lay = pen.layer()
            for cx in (10.5, 29.5):
                for k in (-1.6, 0, 1.6):
                    lay.stroke([(cx + k + 0.6, 22.3), (cx + k - 0.6, 24.7)], 0.7, (200, 40, 60))
            pen.paste(lay, (glow - 0.5) * 2)

    st = Face(eyes="happy", eye_y=17.0, mouth="smile", amount=0.55, blush=0.35 + 0.65 * glow,
              tint=0.25 * glow, extra=[lines])
    return frame(draw_face(st), Pose(angle=-5 * wave(f, 32, 0.25), dy=0.6 * glow))


def z_font(size):
    return ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                              int(size * SS))


def sleepy(f):
    nod = 0.5 - 0.5 * math.cos(2 * math.pi * f / 32)
    st = Face(eyes="closed", mouth="o", amount=0.55 + 0.3 * nod, mouth_y=0.5)
    st.eye_y = 17.0

    def zzz(pen):
        for k in range(3):
            u = ((f + k * 32 / 3) % 32) / 32
            size = 4.5 + 5.5 * u
            lay = pen.layer()
            lay.text(27 + 9 * u, 14 - 11 * u, "z", z_font(size), (60, 110, 205), stroke=0.5,
                     stroke_fill=WHITE)
            pen.paste(lay, min(1.0, u * 4) * (1 - ramp(u, 0.7, 1.0)))

    pose = Pose(angle=7 * nod, dy=1.4 * nod, ax=20, ay=34)
    return frame(draw_face(st), pose, world=zzz)


def dull(f):
    look = 0.0
    if 6 <= f < 22:
        look = -1.0 * window(f, 8, 12, 2) + 1.0 * window(f, 16, 20, 2)
    st = Face(eyes="half", open_l=blink(f, 26), open_r=blink(f, 26), look=(look, 0),
              mouth="flat", tilt=0.4, mouth_dx=look * 0.6)
    return frame(draw_face(st), Pose(dy=0.3 * wave(f, 32)))


def inlove(f):
    k = f % 16
    beat = 0.4 * math.exp(-(k ** 2) / 2.0) + 0.3 * math.exp(-((k - 4) ** 2) / 2.0) + \
        0.4 * math.exp(-((k - 16) ** 2) / 2.0)
    st = Face(eyes="heart", heart_scale=1.0 + beat, eye_y=15.5, mouth="smile", amount=1.15,
              blush=0.6)
    return frame(draw_face(st), Pose(angle=6 * wave(f, 32), dy=-0.6 * beat))


def egrin(f):
    wiggle = 1.0 if (f // 4) % 2 == 0 and 4 <= f < 20 else 0.0

    def sparkle(pen):
        if 20 <= f < 28:
            u = (f - 20) / 7
            s = 3.5 * math.sin(math.pi * u)
            pen.polygon(star_pts(27.5, 24.5, s, s * 0.28, 4), fill=WHITE, outline=(255, 230, 140),
                        width=0.4)

    st = Face(eyes="happy", brows="angry", brow_lift=1.3 * wiggle + 0.5, mouth="grin",
              amount=1.0, tilt=0.3, mouth_y=0.0, extra=[sparkle])
    return frame(draw_face(st), Pose(dy=-0.5 * wiggle, angle=2 * wave(f, 32)))


CONFETTI = [
    (4, 3, (0, 184, 178)), (12, 19, (255, 90, 130)), (34, 9, (0, 120, 215)),
    (23, 27, (255, 190, 0)), (30, 31, (140, 80, 220)), (7, 35, (120, 200, 40)),
    (18, 11, (255, 120, 40)), (37, 22, (255, 90, 130)), (27, 1, (120, 200, 40)),
    (1, 16, (140, 80, 220)),
]


def party(f):
    blow = max(window(f, 6, 11, 3), window(f, 20, 25, 3))
    st = Face(eyes="happy", mouth="smile", amount=0.6, mouth_dx=2.0, tilt=0.6)
    face = Pose(sx=0.86, sy=0.86, ax=20, ay=39, angle=-6 + 3 * wave(f, 16)).apply(draw_face(st))

    def world(pen):
        # hat
        base_l, base_r, apex = (10.5, 13.0), (24.0, 8.6), (13.5, 0.8)
        hat = [base_l, apex, base_r]
        pen.polygon(hat, fill=(0, 170, 190), outline=(0, 90, 130), width=0.9)
        stripes = pen.layer()
        for t in (0.3, 0.62):
            a = (base_l[0] + (apex[0] - base_l[0]) * t, base_l[1] + (apex[1] - base_l[1]) * t)
            b = (base_r[0] + (apex[0] - base_r[0]) * t, base_r[1] + (apex[1] - base_r[1]) * t)
            stripes.stroke([a, b], 1.6, (255, 214, 60))
        pen.paste(stripes, clip=hat)
        pen.stroke([base_l, base_r], 1.4, (255, 90, 130))
        pen.circle(apex[0], apex[1] + 0.4, 1.8, fill=(255, 90, 130), outline=(190, 40, 90),
                   width=0.6)
        # party blower from the mouth corner
        x0, y0 = 26.0, 30.5
        length = 2.5 + 10.5 * blow
        end = (x0 + length, y0 - 2.5 * blow)
        pen.capsule((x0, y0), end, 2.4, (255, 90, 130), (190, 40, 90), 0.5)
        if blow < 0.7:
            r = 2.6 * (1 - blow) + 0.6
            pen.circle(end[0] + r * 0.6, end[1] - r * 0.2, r, fill=(255, 214, 60),
                       outline=(200, 140, 0), width=0.6)
        else:
            pen.stroke([(end[0], end[1] - 1.4), (end[0] + 1.8, end[1] - 2.8)], 0.8, (255, 190, 0))
            pen.stroke([(end[0] + 0.4, end[1] + 1.2), (end[0] + 2.2, end[1] + 2.0)], 0.8,
                       (255, 190, 0))
        # confetti, falling and turning
        for i, (x, y, c) in enumerate(CONFETTI):
            yy = (y + f * 1.25) % 42 - 1
            xx = x + 1.2 * math.sin((f + i * 5) / 5)
            ang = (f * 25 + i * 40) % 180
            pts = rotate_pts([(xx - 1.2, yy - 0.6), (xx + 1.2, yy - 0.6), (xx + 1.2, yy + 0.6),
                              (xx - 1.2, yy + 0.6)], xx, yy, ang)
            pen.polygon(pts, fill=c)

    return frame(face, None, world=world)


def beer(_f):
    img = canvas()
    pen = Pen(img)
    glass = (118, 72, 8)
    # handle behind the glass
    pen.stroke(ellipse_pts(27.5, 24.5, 6.2, 6.8, -90, 90, 20), 4.6, glass)
    pen.stroke(ellipse_pts(27.5, 24.5, 6.2, 6.8, -90, 90, 20), 2.6, (255, 236, 190))
    pen.rrect(8.5, 12.0, 29.0, 37.5, 3.2, fill=(250, 178, 24), outline=glass, width=1.1)
    shine = pen.layer()
    shine.rrect(11.0, 15.0, 13.5, 34.5, 1.2, fill=WHITE)
    shine.rrect(24.5, 15.0, 26.0, 34.5, 0.7, fill=(255, 240, 200))
    pen.paste(shine, 0.55)
    bubbles = pen.layer()
    for x, y, r in ((17, 30, 0.9), (20.5, 25, 0.7), (16, 21, 0.6), (22.5, 32, 0.6),
                    (19, 34.5, 0.5)):
        bubbles.circle(x, y, r, fill=(255, 236, 160))
    pen.paste(bubbles, 0.9)
    foam_edge = (214, 206, 190)
    for x, y, r in ((10.5, 11.0, 3.4), (15.5, 9.2, 4.0), (21.5, 9.6, 3.8), (26.5, 11.2, 3.2),
                    (13.0, 13.5, 2.8), (24.5, 14.4, 2.2)):
        pen.circle(x, y, r + 0.8, fill=foam_edge)
    for x, y, r in ((10.5, 11.0, 3.4), (15.5, 9.2, 4.0), (21.5, 9.6, 3.8), (26.5, 11.2, 3.2),
                    (13.0, 13.5, 2.8), (24.5, 14.4, 2.2)):
        pen.circle(x, y, r, fill=(255, 253, 246))
    pen.capsule((24.5, 14.5), (24.5, 18.0), 2.0, (255, 253, 246))
    return reduce(img)


def note_glyph(pen, x, y, s, colour):
    pen.ellipse(x, y, 1.9 * s, 1.45 * s, fill=colour)
    pen.stroke([(x + 1.6 * s, y - 0.3 * s), (x + 1.6 * s, y - 6.5 * s)], 0.9 * s, colour)
    pen.stroke([(x + 1.6 * s, y - 6.5 * s), (x + 3.8 * s, y - 4.6 * s)], 1.0 * s, colour)


def dance(f):
    sway = wave(f, 16)
    st = Face(eyes="happy", mouth="open", amount=0.6 + 0.15 * abs(sway))
    face = Pose(sx=0.8, sy=0.8, ax=20, ay=38, angle=14 * sway, dx=2.4 * sway,
                dy=-1.8 * abs(sway)).apply(draw_face(st))

    def notes(pen):
        for k, (x0, c) in enumerate(((5.0, TEAL), (32.5, BLUE))):
            u = ((f + k * 16) % 32) / 32
            lay = pen.layer()
            note_glyph(lay, x0 + 2.0 * math.sin(u * 6.28), 16 - 12 * u, 0.9, c)
            pen.paste(lay, min(1.0, u * 5) * (1 - ramp(u, 0.75, 1.0)))

    return frame(face, None, world=notes)


def hand_horns(pen):
    e = 0.8
    pen.capsule((14.0, 24.0), (13.2, 6.5), 5.2, SKIN, SKIN_EDGE, e)  # index
    pen.capsule((27.0, 25.0), (28.6, 9.5), 4.6, SKIN, SKIN_EDGE, e)  # little finger
    pen.rrect(10.0, 19.0, 31.0, 37.0, 5.5, fill=SKIN, outline=SKIN_EDGE, width=e)
    for x in (18.6, 23.4):  # folded middle and ring fingers
        pen.rrect(x - 2.5, 18.2, x + 2.5, 26.0, 2.4, fill=SKIN, outline=SKIN_EDGE, width=e)
    pen.capsule((11.5, 30.0), (22.0, 27.0), 5.0, SKIN, SKIN_EDGE, e)  # thumb
    pen.stroke([(12.0, 33.5), (16.0, 34.5)], 0.8, SKIN_EDGE)


def rock(f):
    img = canvas()
    hand_horns(Pen(img))
    shake = wave(f, 8)
    pose = Pose(angle=10 * shake, dy=1.6 * shake, ax=20, ay=34)

    def lines(pen):
        if abs(shake) > 0.7:
            d = 1 if shake > 0 else -1
            lay = pen.layer()
            for y in (5.0, 9.5):
                lay.stroke([(20 - 17 * d, y), (20 - 14 * d, y + 1.6)], 1.2, (0, 150, 200))
            pen.paste(lay, 0.9)

    return frame(img, pose, world=lines)


def fist_front(pen):
    e = 0.9
    pen.rrect(8.0, 11.0, 32.0, 33.0, 7.0, fill=SKIN, outline=SKIN_EDGE, width=e)
    for i in range(4):
        x = 9.8 + i * 5.1
        pen.rrect(x, 10.0, x + 5.2, 21.5, 2.4, fill=SKIN, outline=SKIN_EDGE, width=e)
        pen.circle(x + 2.6, 13.0, 0.9, fill=mix(SKIN, WHITE, 0.45))
    pen.capsule((11.5, 26.0), (24.0, 23.5), 5.4, SKIN, SKIN_EDGE, e)


def punch(f):
    if f < 10:
        s = 0.8 - 0.08 * ramp(f, 0, 9)
    elif f < 14:
        s = 0.72 + (1.12 - 0.72) * smooth((f - 9) / 4)
    elif f < 19:
        s = 1.12
    else:
        s = 1.12 - (1.12 - 0.8) * smooth((f - 18) / 13)
    img = canvas()
    pen = Pen(img)
    if 13 <= f < 19:
        u = (f - 13) / 5
        burst = pen.layer()
        burst.polygon(star_pts(20, 21, 19.5 - 3 * u, 11, 9, rot=-80 + 10 * f), fill=(255, 150, 0))
        burst.polygon(star_pts(20, 21, 14 - 2 * u, 8, 9, rot=-60 + 10 * f), fill=(255, 230, 60))
        pen.paste(burst, 1 - 0.6 * u)
    fist = canvas()
    fist_front(Pen(fist))
    fist = Pose(sx=s, sy=s, ax=20, ay=22, angle=-8 * (1 - s)).apply(fist)
    img.alpha_composite(fist)

    def lines(pen):
        if 9 <= f < 14:
            lay = pen.layer()
            for a in range(0, 360, 45):
                r0, r1 = 13 + 4 * (f - 9), 17 + 4 * (f - 9)
                ca, sa = math.cos(math.radians(a + 22)), math.sin(math.radians(a + 22))
                lay.stroke([(20 + r0 * ca, 22 + r0 * sa), (20 + r1 * ca, 22 + r1 * sa)], 1.1,
                           (0, 150, 200))
            pen.paste(lay, 0.85)

    return frame(img, None, world=lines)


def flex(f):
    k = f % 16
    b = math.exp(-((k - 5) ** 2) / 8.0)
    img = canvas()
    pen = Pen(img)
    e = 0.9
    pen.capsule((2.0, 33.0), (26.0, 32.0), 10.0, SKIN, SKIN_EDGE, e)  # upper arm
    pen.capsule((27.0, 32.0), (26.0, 13.0), 8.6, SKIN, SKIN_EDGE, e)  # forearm
    pen.circle(25.8, 10.0, 5.6 + 0.3 * b, fill=SKIN, outline=SKIN_EDGE, width=e)  # fist
    pen.stroke([(21.5, 9.0), (24.5, 7.0)], 0.8, SKIN_EDGE)
    pen.stroke([(21.8, 12.0), (25.0, 10.4)], 0.8, SKIN_EDGE)
    pen.capsule((26.0, 32.0), (27.0, 32.0), 8.6, SKIN)  # hide the elbow seam
    pen.ellipse(14.5, 27.8 - 1.6 * b, 7.0 + 1.2 * b, 3.8 + 2.6 * b, fill=SKIN, outline=SKIN_EDGE,
                width=e)  # biceps
    gloss = pen.layer()
    gloss.ellipse(13.0, 26.0 - 2.5 * b, 3.5 + b, 1.2 + 0.6 * b, fill=WHITE)
    pen.paste(gloss, 0.5)
    pose = Pose(angle=-3 * b, ax=4, ay=34)

    def power(pen):
        if b > 0.35:
            lay = pen.layer()
            for p0, p1 in (((9.0, 17.5), (7.5, 14.0)), ((14.5, 15.5), (14.5, 11.5)),
                           ((20.0, 17.5), (21.5, 14.5))):
                lay.stroke([p0, p1], 1.1, (0, 150, 200))
            pen.paste(lay, (b - 0.35) / 0.65)

    return frame(img, pose, world=power)


def open_hand(pen):
    e = 0.8
    for x, top, w in ((13.0, 5.5, 3.6), (17.5, 3.5, 3.8), (22.0, 4.5, 3.7), (26.0, 8.0, 3.3)):
        pen.capsule((x, 20.0), (x, top), w, SKIN, SKIN_EDGE, e)
    pen.rrect(11.0, 14.5, 28.0, 32.0, 6.0, fill=SKIN, outline=SKIN_EDGE, width=e)
    pen.capsule((12.0, 25.0), (6.5, 17.5), 3.9, SKIN, SKIN_EDGE, e)
    pen.ellipse(12.0, 25.0, 2.6, 2.8, fill=SKIN)
    pen.stroke(parabola(19.5, 24.0, 4.0, 1.2), 0.7, SKIN_EDGE)


def highfive(f):
    if f <= 12:
        meet = smooth(f / 12)
    elif f <= 18:
        meet = 1.0
    else:
        meet = 1 - smooth((f - 18) / 13)
    img = canvas()
    pen = Pen(img)
    if 12 <= f < 19:
        v = (f - 12) / 6
        burst = pen.layer()
        burst.polygon(star_pts(20, 11, 10 + 4 * v, 4.5, 8, rot=f * 11), fill=(255, 214, 40),
                      outline=(255, 150, 0), width=0.8)
        pen.paste(burst, 1 - 0.7 * v)
    right = canvas()
    open_hand(Pen(right))
    left = right.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
    gap = 5.0 * (1 - meet)
    left = Pose(sx=0.72, sy=0.72, ax=20, ay=20, dx=-8.6 - gap, dy=3, angle=-(16 + 8 * (1 - meet))
                ).apply(left)
    right = Pose(sx=0.72, sy=0.72, ax=20, ay=20, dx=8.6 + gap, dy=3, angle=16 + 8 * (1 - meet)
                 ).apply(right)
    img.alpha_composite(left)
    img.alpha_composite(right)
    return reduce(img)


# Shortcut -> (column x, first frame y, frames, drawing function).
ANIMATED = [
    ("(smile)", 0, 0, 32, smile),
    ("(sad)", 40, 0, 32, sad),
    ("(wink)", 80, 0, 32, wink),
    ("(laugh)", 120, 0, 32, laugh),
    ("(cool)", 160, 0, 32, cool),
    ("(surprised)", 200, 0, 32, surprised),
    ("(crying)", 280, 0, 32, crying),
    ("(sweat)", 320, 0, 32, sweat),
    ("(kiss)", 360, 0, 32, kiss),
    ("(cheeky)", 400, 0, 32, cheeky),
    ("(blush)", 440, 0, 32, blush),
    ("(sleepy)", 480, 0, 32, sleepy),
    ("(dull)", 520, 0, 32, dull),
    ("(inlove)", 560, 0, 32, inlove),
    ("(egrin)", 600, 0, 32, egrin),
    ("(party)", 640, 0, 32, party),
    ("(beer)", 680, 40, 1, beer),
    ("(dance)", 720, 0, 32, dance),
    ("(rock)", 760, 0, 32, rock),
    ("(punch)", 800, 0, 32, punch),
    ("(flex)", 840, 0, 32, flex),
    ("(highfive)", 880, 0, 32, highfive),
]
