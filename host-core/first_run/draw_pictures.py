#!/usr/bin/python3
"""Draws the first-run scene's four pictures into host-core/first_run/pictures/.

Run offline, by hand, when a picture is to change; the JPEGs are committed and
embedded in the program, so the build never runs this. Needs Debian's
python3-pil. The drawing is deterministic: the same script gives the same
bytes.
"""
import math
import os
import random

from PIL import Image, ImageDraw, ImageFilter

HERE = os.path.dirname(os.path.abspath(__file__))
SCALE = 3  # drawn large, then scaled down: smooth edges without an antialiasing renderer


def canvas(width, height, top, bottom):
    image = Image.new("RGB", (width * SCALE, height * SCALE))
    draw = ImageDraw.Draw(image)
    for y in range(height * SCALE):
        t = y / (height * SCALE - 1)
        draw.line([(0, y), (width * SCALE, y)], fill=tuple(round(a + (b - a) * t) for a, b in zip(top, bottom)))
    return image, draw


def box(x0, y0, x1, y1):
    return [x0 * SCALE, y0 * SCALE, x1 * SCALE, y1 * SCALE]


def pts(points):
    return [(x * SCALE, y * SCALE) for x, y in points]


def crumbs(draw, rng, area, count, colours, size=(1, 3)):
    x0, y0, x1, y1 = area
    for _ in range(count):
        x, y = rng.uniform(x0, x1), rng.uniform(y0, y1)
        r = rng.uniform(*size)
        draw.ellipse(box(x - r, y - r, x + r, y + r), fill=rng.choice(colours))


def save(image, name, width, height):
    image = image.resize((width, height), Image.LANCZOS).filter(ImageFilter.SMOOTH_MORE)
    image.save(os.path.join(HERE, "pictures", name), "JPEG", quality=88, optimize=True, progressive=False)


def loaf():
    """A round loaf on a board, deeply scored, a little steam."""
    w, h = 640, 357
    rng = random.Random(1)
    image, draw = canvas(w, h, (236, 228, 214), (214, 201, 182))
    draw.rounded_rectangle(box(70, 250, 570, 330), radius=18 * SCALE, fill=(166, 118, 72))   # board
    draw.rounded_rectangle(box(70, 250, 570, 262), radius=6 * SCALE, fill=(188, 140, 92))
    for i in range(9):
        y = 268 + i * 7
        draw.line(box(90, y, 550, y + rng.uniform(-1, 1))[:4], fill=(150, 104, 62), width=SCALE)
    draw.ellipse(box(175, 235, 465, 275), fill=(120, 84, 50))                                   # shadow
    draw.ellipse(box(170, 95, 470, 265), fill=(150, 88, 38))                                    # crust
    draw.ellipse(box(182, 100, 458, 250), fill=(184, 116, 54))
    draw.ellipse(box(210, 108, 420, 200), fill=(204, 142, 72))                                  # light on top
    for dx in (-46, 0, 46):                                                                     # the scores
        draw.line(pts([(320 + dx - 55, 118), (320 + dx - 10, 180), (320 + dx + 40, 238)]), fill=(236, 206, 150), width=9 * SCALE)
        draw.line(pts([(320 + dx - 50, 121), (320 + dx - 8, 180), (320 + dx + 38, 233)]), fill=(246, 226, 180), width=3 * SCALE)
    crumbs(draw, rng, (185, 110, 455, 245), 260, [(238, 226, 204), (230, 214, 186)], (0.6, 1.6))  # flour
    crumbs(draw, rng, (120, 255, 520, 320), 50, [(222, 196, 150), (240, 228, 206)], (0.8, 2.2))
    for k, x in enumerate((270, 320, 372)):                                                    # steam
        wave = [(x + 10 * math.sin(t / 9 + k), 88 - t) for t in range(0, 70, 2)]
        draw.line(pts(wave), fill=(250, 248, 244), width=4 * SCALE, joint="curve")
    save(image, "loaf.jpg", w, h)


def croissant():
    """A croissant sunbathing in its own butter."""
    w, h = 640, 400
    rng = random.Random(2)
    image, draw = canvas(w, h, (255, 236, 170), (250, 214, 120))
    draw.ellipse(box(470, 30, 570, 130), fill=(255, 250, 214))                                 # the sun
    for a in range(0, 360, 30):
        r0, r1 = 62, 84
        c, s = math.cos(math.radians(a)), math.sin(math.radians(a))
        draw.line(box(520 + r0 * c, 80 + r0 * s, 520 + r1 * c, 80 + r1 * s), fill=(255, 248, 200), width=4 * SCALE)
    draw.ellipse(box(90, 280, 560, 370), fill=(252, 228, 110))                                 # butter pool
    draw.ellipse(box(130, 292, 520, 352), fill=(255, 240, 160))
    segments = [(-2, 46, 70), (-1, 60, 96), (0, 70, 120), (1, 60, 96), (2, 46, 70)]
    for i, rx, ry in segments:                                                                  # the crescent
        cx = 320 + i * 72
        cy = 230 + abs(i) * abs(i) * 10
        draw.ellipse(box(cx - rx, cy - ry / 2, cx + rx, cy + ry / 2), fill=(196, 122, 48), outline=(150, 86, 30), width=3 * SCALE)
        draw.ellipse(box(cx - rx * 0.6, cy - ry * 0.35, cx + rx * 0.5, cy - ry * 0.05), fill=(222, 160, 78))
    draw.line(pts([(300, 228), (310, 236), (320, 228)]), fill=(90, 50, 20), width=3 * SCALE)    # a content smile
    draw.line(pts([(278, 206), (292, 206)]), fill=(90, 50, 20), width=3 * SCALE)                # closed eyes
    draw.line(pts([(330, 206), (344, 206)]), fill=(90, 50, 20), width=3 * SCALE)
    draw.rectangle(box(286, 196, 338, 204), fill=(40, 40, 48))                                  # sunglasses bridge
    crumbs(draw, rng, (110, 300, 540, 360), 40, [(255, 250, 210)], (1, 3))                      # butter gloss
    save(image, "croissant.jpg", w, h)


def baguette():
    """A baguette in a beret, arms crossed at the knife."""
    w, h = 640, 400
    image, draw = canvas(w, h, (222, 232, 240), (196, 210, 222))
    draw.rectangle(box(0, 330, 640, 400), fill=(170, 130, 92))                                  # table
    draw.rounded_rectangle(box(270, 60, 370, 340), radius=50 * SCALE, fill=(204, 146, 72), outline=(160, 104, 44), width=3 * SCALE)
    for y in (120, 170, 220, 270):                                                             # scores
        draw.line(box(292, y, 348, y - 22), fill=(240, 206, 150), width=6 * SCALE)
    draw.ellipse(box(258, 34, 382, 84), fill=(40, 40, 52))                                      # beret
    draw.ellipse(box(314, 24, 326, 36), fill=(40, 40, 52))
    draw.ellipse(box(296, 92, 310, 104), fill=(255, 255, 255))                                  # eyes, unimpressed
    draw.ellipse(box(330, 92, 344, 104), fill=(255, 255, 255))
    draw.rectangle(box(296, 92, 344, 98), fill=(204, 146, 72))
    draw.ellipse(box(300, 98, 307, 104), fill=(30, 30, 30))
    draw.ellipse(box(334, 98, 341, 104), fill=(30, 30, 30))
    draw.line(box(304, 124, 336, 124), fill=(110, 60, 20), width=3 * SCALE)                     # flat mouth
    draw.line(pts([(240, 190), (330, 214), (400, 190)]), fill=(150, 96, 40), width=10 * SCALE)  # crossed arms
    draw.line(pts([(400, 200), (310, 222), (240, 200)]), fill=(170, 112, 52), width=10 * SCALE)
    draw.polygon(pts([(440, 318), (600, 300), (604, 310), (444, 328)]), fill=(200, 204, 210))   # the knife
    draw.rectangle(box(410, 316, 446, 330), fill=(60, 40, 30))
    save(image, "baguette.jpg", w, h)


def bagel():
    """A bagel whose hole closed, denying everything."""
    w, h = 640, 400
    rng = random.Random(4)
    image, draw = canvas(w, h, (232, 240, 228), (206, 220, 204))
    draw.ellipse(box(150, 300, 490, 350), fill=(170, 180, 166))                                 # shadow
    draw.ellipse(box(160, 90, 480, 320), fill=(176, 110, 50), outline=(130, 76, 30), width=3 * SCALE)
    draw.ellipse(box(190, 110, 450, 290), fill=(196, 132, 64))
    draw.ellipse(box(290, 182, 350, 218), fill=(186, 120, 56))                                  # where a hole was
    draw.arc(box(290, 182, 350, 218), 200, 340, fill=(150, 90, 40), width=2 * SCALE)
    crumbs(draw, rng, (200, 118, 440, 280), 140, [(250, 246, 236), (40, 36, 34)], (1, 2.2))     # sesame, poppy
    draw.ellipse(box(262, 150, 280, 168), fill=(255, 255, 255))                                 # eyes looking away
    draw.ellipse(box(360, 150, 378, 168), fill=(255, 255, 255))
    draw.ellipse(box(270, 154, 279, 163), fill=(30, 30, 30))
    draw.ellipse(box(368, 154, 377, 163), fill=(30, 30, 30))
    draw.line(pts([(300, 244), (320, 238), (340, 244)]), fill=(100, 56, 20), width=3 * SCALE)
    draw.line(pts([(470, 120), (510, 100)]), fill=(80, 80, 80), width=3 * SCALE)                # a denial
    draw.line(pts([(470, 100), (510, 120)]), fill=(80, 80, 80), width=3 * SCALE)
    save(image, "bagel.jpg", w, h)


if __name__ == "__main__":
    os.makedirs(os.path.join(HERE, "pictures"), exist_ok=True)
    loaf()
    croissant()
    baguette()
    bagel()
