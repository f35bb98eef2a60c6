"""Supersampled drawing helpers shared by the picture generators.

Everything is drawn at SS times the final size on RGBA layers and reduced
with a box filter in premultiplied alpha, which gives clean anti-aliased
edges from PIL's aliased primitives.
"""

import math
from dataclasses import dataclass

from PIL import Image, ImageChops, ImageDraw

SS = 4


def blank(w, h, scale=SS):
    return Image.new("RGBA", (int(w * scale), int(h * scale)), (0, 0, 0, 0))


def over(base, top):
    """Composites top over base in place (both RGBA, same size)."""
    base.alpha_composite(top)
    return base


def reduce(img, scale=SS):
    """Box-filters a supersampled layer down to its final size."""
    return img.convert("RGBa").reduce(scale).convert("RGBA")


def fade(img, opacity):
    """Returns a copy of img with its alpha multiplied by opacity."""
    if opacity >= 1.0:
        return img
    out = img.copy()
    alpha = out.getchannel("A").point(lambda a: int(a * max(0.0, opacity) + 0.5))
    out.putalpha(alpha)
    return out


def mix(c0, c1, t):
    """Linear blend of two colours; t = 0 gives c0."""
    t = max(0.0, min(1.0, t))
    return tuple(int(round(a + (b - a) * t)) for a, b in zip(c0, c1))


def rgba(c, a=255):
    return tuple(c[:3]) + (a,)


class Pen:
    """Draws on a supersampled layer in final-size units."""

    def __init__(self, img, scale=SS):
        self.img = img
        self.s = scale
        self.d = ImageDraw.Draw(img)

    def _xy(self, pts):
        return [(x * self.s, y * self.s) for x, y in pts]

    def _w(self, width):
        return max(1, int(round(width * self.s)))

    def ellipse(self, cx, cy, rx, ry, fill=None, outline=None, width=0.0):
        if rx <= 0 or ry <= 0:
            return
        if outline is not None and width > 0:
            h = width / 2
            self.d.ellipse(self._box(cx, cy, rx + h, ry + h), fill=rgba(outline))
            if fill is not None:
                self.d.ellipse(self._box(cx, cy, rx - h, ry - h), fill=rgba(fill))
        elif fill is not None:
            self.d.ellipse(self._box(cx, cy, rx, ry), fill=rgba(fill))

    def circle(self, cx, cy, r, fill=None, outline=None, width=0.0):
        self.ellipse(cx, cy, r, r, fill, outline, width)

    def _box(self, cx, cy, rx, ry):
        s = self.s
        return [(cx - rx) * s, (cy - ry) * s, (cx + rx) * s, (cy + ry) * s]

    def polygon(self, pts, fill, outline=None, width=0.0):
        self.d.polygon(self._xy(pts), fill=rgba(fill))
        if outline is not None and width > 0:
            self.stroke(pts + pts[:1], width, outline)

    def stroke(self, pts, width, colour):
        """A polyline with round joins and caps."""
        c = rgba(colour)
        xy = self._xy(pts)
        if len(xy) > 1:
            self.d.line(xy, fill=c, width=self._w(width), joint="curve")
        r = width / 2
        for x, y in (pts[0], pts[-1]):
            self.d.ellipse(self._box(x, y, r, r), fill=c)

    def capsule(self, p0, p1, width, fill, outline=None, edge=0.0):
        if outline is not None and edge > 0:
            self.stroke([p0, p1], width + 2 * edge, outline)
        self.stroke([p0, p1], width, fill)

    def rrect(self, x0, y0, x1, y1, r, fill, outline=None, width=0.0):
        s = self.s
        if outline is not None and width > 0:
            self.d.rounded_rectangle(
                [x0 * s, y0 * s, x1 * s, y1 * s], radius=r * s, fill=rgba(outline))
            h = width
            self.d.rounded_rectangle(
                [(x0 + h) * s, (y0 + h) * s, (x1 - h) * s, (y1 - h) * s],
                radius=max(0, (r - h)) * s, fill=rgba(fill))
        else:
            self.d.rounded_rectangle(
                [x0 * s, y0 * s, x1 * s, y1 * s], radius=r * s, fill=rgba(fill))

    def text(self, x, y, s, font, fill, anchor="mm", stroke=0.0, stroke_fill=None):
        self.d.text((x * self.s, y * self.s), s, font=font, fill=rgba(fill),
                    anchor=anchor, stroke_width=int(round(stroke * self.s)),
                    stroke_fill=None if stroke_fill is None else rgba(stroke_fill))

    def layer(self):
        """A fresh transparent layer of the same size, to composite later."""
        return Pen(Image.new("RGBA", self.img.size, (0, 0, 0, 0)), self.s)

    def paste(self, other, opacity=1.0, clip=None):
        """Composites another layer on this one, optionally clipped to a polygon."""
        top = fade(other.img, opacity)
        if clip is not None:
            mask = Image.new("L", self.img.size, 0)
            ImageDraw.Draw(mask).polygon(self._xy(clip), fill=255)
            top = top.copy()
            top.putalpha(ImageChops.multiply(top.getchannel("A"), mask))
        self.img.alpha_composite(top)


def ellipse_pts(cx, cy, rx, ry, a0=0.0, a1=360.0, n=48):
    """Points along an ellipse; angles in degrees, 0 at 3 o'clock, clockwise."""
    out = []
    for i in range(n + 1):
        a = math.radians(a0 + (a1 - a0) * i / n)
        out.append((cx + rx * math.cos(a), cy + ry * math.sin(a)))
    return out


def parabola(cx, y0, half_w, depth, n=16, tilt=0.0):
    """A symmetric curve through (cx +- half_w, y0) dipping by depth at cx."""
    out = []
    for i in range(n + 1):
        u = -1 + 2 * i / n
        out.append((cx + u * half_w, y0 + depth * (1 - u * u) + tilt * u))
    return out


def heart_pts(cx, cy, size, n=48):
    """A heart of about 2 * size wide, centred on (cx, cy)."""
    out = []
    for i in range(n):
        t = 2 * math.pi * i / n
        x = 16 * math.sin(t) ** 3
        y = 13 * math.cos(t) - 5 * math.cos(2 * t) - 2 * math.cos(3 * t) - math.cos(4 * t)
        out.append((cx + x * size / 16, cy - (y + 2.5) * size / 16))
    return out


def star_pts(cx, cy, r_out, r_in, points=5, rot=-90.0):
    out = []
    for i in range(points * 2):
        r = r_out if i % 2 == 0 else r_in
        a = math.radians(rot + 180.0 * i / points)
        out.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return out


def rotate_pts(pts, cx, cy, deg):
    a = math.radians(deg)
    ca, sa = math.cos(a), math.sin(a)
    return [(cx + (x - cx) * ca - (y - cy) * sa, cy + (x - cx) * sa + (y - cy) * ca)
            for x, y in pts]


@dataclass
class Pose:
    """Moves a layer: scale about the anchor, rotate about it, then shift."""

    dx: float = 0.0
    dy: float = 0.0
    sx: float = 1.0
    sy: float = 1.0
    angle: float = 0.0  # degrees, clockwise on screen
    ax: float = 20.0
    ay: float = 20.0

    def apply(self, img, scale=SS):
        if (self.dx, self.dy, self.sx, self.sy, self.angle) == (0, 0, 1, 1, 0):
            return img
        a = math.radians(self.angle)
        ca, sa = math.cos(a), math.sin(a)
        # Forward: out = R * S * (in - anchor) + anchor + shift; invert it for PIL.
        m00, m01 = ca * self.sx, -sa * self.sy
        m10, m11 = sa * self.sx, ca * self.sy
        det = m00 * m11 - m01 * m10
        i00, i01, i10, i11 = m11 / det, -m01 / det, -m10 / det, m00 / det
        ax, ay = self.ax * scale, self.ay * scale
        tx, ty = ax + self.dx * scale, ay + self.dy * scale
        c = ax - (i00 * tx + i01 * ty)
        f = ay - (i10 * tx + i11 * ty)
        src = img.convert("RGBa")
        out = src.transform(img.size, Image.Transform.AFFINE, (i00, i01, c, i10, i11, f),
                            resample=Image.Resampling.BICUBIC)
        return out.convert("RGBA")


def smooth(t):
    t = max(0.0, min(1.0, t))
    return t * t * (3 - 2 * t)


def ramp(f, f0, f1):
    """0 before f0, 1 after f1, smooth in between."""
    if f1 == f0:
        return 1.0 if f >= f1 else 0.0
    return smooth((f - f0) / (f1 - f0))


def window(f, f0, f1, edge):
    """1 inside [f0, f1], easing in and out over edge frames."""
    return min(ramp(f, f0 - edge, f0), 1 - ramp(f, f1, f1 + edge))


def blink(f, at):
    """Eye openness during a four-frame blink that starts at frame at."""
    k = f - at
    return [0.4, 0.0, 0.3, 0.8][k] if 0 <= k < 4 else 1.0


def wave(f, period, phase=0.0):
    return math.sin(2 * math.pi * (f / period + phase))
