#!/usr/bin/python3
"""Draws the launcher's artwork: the 826 x 461 window background and the
application icon (PNG in seven sizes plus one multi-size .ico).

Everything is procedural and seeded, so a run reproduces the committed files
with the same Pillow. Uses Debian's python3-pil (hence /usr/bin/python3).

    scripts/make_artwork.py [output folder]   (default: ui/art)
"""

import math
import random
import sys
from pathlib import Path

from PIL import Image, ImageChops, ImageDraw, ImageFilter

WIDTH, HEIGHT = 826, 461
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
SEED = 20240611

GOLD = (216, 174, 94)
GOLD_LIGHT = (255, 226, 160)
VIOLET = (182, 84, 232)
NIGHT = (2, 2, 7)


def lerp(a, b, t):
    return a + (b - a) * t


def lerp_colour(a, b, t):
    return tuple(round(lerp(x, y, t)) for x, y in zip(a, b))


def vertical_gradient(size, stops):
    """stops: (position 0..1, rgb) sorted by position."""
    width, height = size
    column = Image.new("RGB", (1, height))
    pixels = column.load()
    for y in range(height):
        t = y / (height - 1)
        for (p0, c0), (p1, c1) in zip(stops, stops[1:]):
            if p0 <= t <= p1:
                pixels[0, y] = lerp_colour(c0, c1, (t - p0) / (p1 - p0))
                break
    return column.resize(size, Image.NEAREST)


def value_noise(rng, size, cell):
    """Smooth noise: random values on a coarse grid, bicubically enlarged."""
    width, height = size
    grid = (width // cell + 3, height // cell + 3)
    coarse = Image.frombytes("L", grid, rng.randbytes(grid[0] * grid[1]))
    big = coarse.resize((grid[0] * cell, grid[1] * cell), Image.BICUBIC)
    return big.crop((cell, cell, cell + width, cell + height))


def fractal_noise(rng, size, cells):
    result = value_noise(rng, size, cells[0])
    weight = 1.0
    total = 1.0
    for cell in cells[1:]:
        weight *= 0.5
        total += weight
        result = Image.blend(result, value_noise(rng, size, cell), weight / total)
    return result


def radial_mask(size, centre, radius, power=1.0, strength=255):
    """L image: strength at the centre falling to 0 at `radius`."""
    mask = Image.new("L", size, 0)
    width, height = size
    cx, cy = centre
    small = 4  # computed on a quarter grid, then smoothed up
    sw, sh = width // small + 1, height // small + 1
    coarse = Image.new("L", (sw, sh), 0)
    pixels = coarse.load()
    for y in range(sh):
        for x in range(sw):
            d = math.hypot(x * small - cx, y * small - cy) / radius
            if d < 1:
                pixels[x, y] = round(strength * (1 - d) ** power)
    mask.paste(coarse.resize((sw * small, sh * small), Image.BILINEAR).crop((0, 0, width, height)))
    return mask


def ridge(rng, width, base, amplitude, roughness, steps=9):
    """A mountain ridge by midpoint displacement: list of y for x = 0..width."""
    count = 2 ** steps + 1
    heights = [0.0] * count
    heights[0] = rng.uniform(-1, 1)
    heights[-1] = rng.uniform(-1, 1)
    span = count - 1
    scale = 1.0
    while span > 1:
        half = span // 2
        for start in range(0, count - 1, span):
            middle = (heights[start] + heights[start + span]) / 2
            heights[start + half] = middle + rng.uniform(-scale, scale)
        span = half
        scale *= roughness
    result = []
    for x in range(width + 1):
        position = x / width * (count - 1)
        i = min(int(position), count - 2)
        t = position - i
        result.append(base - amplitude * lerp(heights[i], heights[i + 1], t))
    return result


def peaks(rng, width, base, height, count, texture):
    """A range of pointed mountains: the highest of `count` random peaks,
    roughened by a small midpoint-displacement ridge."""
    summits = [(rng.uniform(-40, width + 40), rng.uniform(0.35, 1.0) * height, rng.uniform(40, 150))
               for _ in range(count)]
    rough = ridge(rng, width, 0, texture, 0.55)
    result = []
    for x in range(width + 1):
        top = max(h * max(0.0, 1 - abs(x - cx) / w) ** 1.7 for cx, h, w in summits)
        result.append(base - top + rough[x])
    return result


def fill_below(size, ys, colour, alpha=255, lower=None):
    """The area under the ridge `ys`; shaded down to `lower` when given."""
    if lower is None:
        layer = Image.new("RGBA", size, colour + (0,))
    else:
        top = min(ys) / size[1]
        layer = vertical_gradient(size, [(0, colour), (top, colour), (min(1, top + 0.3), lower), (1, lower)]).convert("RGBA")
    mask = Image.new("L", size, 0)
    polygon = [(x, y) for x, y in enumerate(ys)] + [(size[0], size[1]), (0, size[1])]
    ImageDraw.Draw(mask).polygon(polygon, fill=alpha)
    layer.putalpha(mask)
    return layer


def tinted(mask, colour):
    layer = Image.new("RGBA", mask.size, colour + (0,))
    layer.putalpha(mask)
    return layer


def draw_castle(draw, windows, ground, colour):
    """A keep with towers on a crag whose top is at y = ground."""
    def tower(x, width, top, roof):
        draw.rectangle((x, top, x + width, ground), fill=colour)
        draw.polygon([(x - 3, top + 1), (x + width / 2, top - roof), (x + width + 3, top + 1)], fill=colour)

    def wall(x0, x1, top, merlon=5):
        draw.rectangle((x0, top, x1, ground), fill=colour)
        x = x0
        while x + merlon <= x1:
            draw.rectangle((x, top - merlon, x + merlon - 1, top), fill=colour)
            x += merlon * 2

    wall(176, 336, 262)
    wall(214, 300, 236, 4)
    tower(168, 20, 232, 34)
    tower(322, 18, 240, 30)
    tower(236, 30, 196, 54)   # the keep
    tower(208, 14, 214, 28)
    tower(284, 14, 208, 32)
    draw.rectangle((249, 118, 253, 142), fill=colour)  # the keep's spire
    draw.polygon([(244, 200), (251, 110), (258, 200)], fill=colour)
    for x, y, w, h in ((246, 212, 3, 6), (256, 212, 3, 6), (250, 232, 4, 8),
                       (174, 250, 3, 5), (329, 256, 3, 5), (212, 228, 2, 5),
                       (288, 224, 2, 5), (226, 250, 3, 4), (272, 248, 3, 4),
                       (300, 270, 3, 4), (196, 272, 3, 4)):
        windows.rectangle((x, y, x + w - 1, y + h - 1), fill=255)


def draw_tree(draw, rng, x, y, length, angle, width, depth):
    if depth == 0 or length < 2:
        return
    x2 = x + length * math.cos(angle)
    y2 = y - length * math.sin(angle)
    draw.line((x, y, x2, y2), fill=(5, 4, 10), width=max(1, round(width)))
    for _ in range(2 if depth > 1 else 3):
        draw_tree(draw, rng, x2, y2, length * rng.uniform(0.6, 0.78),
                  angle + rng.uniform(-0.75, 0.75), width * 0.68, depth - 1)


def background(rng):
    size = (WIDTH, HEIGHT)
    sky = vertical_gradient(size, [
        (0.00, (6, 5, 16)), (0.25, (16, 10, 34)), (0.50, (44, 22, 68)),
        (0.62, (96, 52, 92)), (0.72, (60, 32, 70)), (1.00, (10, 7, 18)),
    ]).convert("RGBA")

    moon = (598, 118)
    sky.alpha_composite(tinted(radial_mask(size, moon, 420, 2.2, 120), (176, 112, 150)))
    sky.alpha_composite(tinted(radial_mask(size, moon, 190, 1.6, 170), (232, 180, 104)))

    # Clouds: thresholded noise in a band, violet, lit gold near the moon.
    noise = fractal_noise(rng, size, (96, 48, 24, 12))
    clouds = noise.point(lambda v: max(0, min(255, (v - 122) * 5)))
    band = vertical_gradient(size, [(0, (0, 0, 0)), (0.12, (0, 0, 0)), (0.30, (150, 150, 150)),
                                    (0.50, (110, 110, 110)), (0.62, (0, 0, 0)), (1, (0, 0, 0))]).convert("L")
    clouds = ImageChops.multiply(clouds, band).filter(ImageFilter.GaussianBlur(2))
    sky.alpha_composite(tinted(clouds, (92, 52, 128)))
    rim = ImageChops.multiply(clouds, radial_mask(size, moon, 260, 1.5, 255))
    sky.alpha_composite(tinted(rim.point(lambda v: v * 0.8), (236, 184, 120)))

    # Stars, fewer and fainter towards the horizon and the moon.
    stars = Image.new("L", size, 0)
    star_draw = ImageDraw.Draw(stars)
    for _ in range(420):
        x, y = rng.uniform(0, WIDTH), rng.uniform(0, HEIGHT * 0.55) ** 1.0
        if math.hypot(x - moon[0], y - moon[1]) < 90:
            continue
        brightness = rng.uniform(60, 255) * (1 - y / (HEIGHT * 0.62))
        star_draw.point((x, y), fill=round(brightness))
        if brightness > 200 and rng.random() < 0.25:
            star_draw.point([(x - 1, y), (x + 1, y), (x, y - 1), (x, y + 1)], fill=round(brightness * 0.4))
    stars = ImageChops.subtract(stars, clouds.point(lambda v: v * 2))
    sky.alpha_composite(tinted(stars, (255, 244, 224)))

    # The moon, with a few darker seas.
    disc = Image.new("L", size, 0)
    ImageDraw.Draw(disc).ellipse((moon[0] - 30, moon[1] - 30, moon[0] + 30, moon[1] + 30), fill=255)
    sky.alpha_composite(tinted(disc.filter(ImageFilter.GaussianBlur(1.2)), (250, 234, 196)))
    seas = ImageChops.multiply(value_noise(rng, size, 9).point(lambda v: max(0, v - 150) * 2), disc)
    sky.alpha_composite(tinted(seas.filter(ImageFilter.GaussianBlur(1.5)), (196, 160, 130)))

    # Mountain ranges, far to near, with mist between them.
    ranges = [
        (268, 110, 34, (98, 58, 126), (52, 30, 74), 0.9),
        (300, 64, 20, (54, 32, 80), (30, 18, 48), 0.6),
        (334, 26, 0, (26, 16, 42), (16, 10, 28), 0.3),
    ]
    for index, (base, amplitude, texture, colour, lower, rim_strength) in enumerate(ranges):
        if texture:
            ys = peaks(rng, WIDTH, base, amplitude, 11, texture)
        else:
            ys = ridge(rng, WIDTH, base, amplitude, 0.5)
        sky.alpha_composite(fill_below(size, ys, colour, lower=lower))
        # Moonlight catching the ridge line, brightest under the moon.
        rim = Image.new("RGBA", size, (0, 0, 0, 0))
        rim_draw = ImageDraw.Draw(rim)
        for x in range(WIDTH):
            light = max(0.0, 1 - abs(x - moon[0]) / 330) ** 1.5 * rim_strength
            if light > 0.02:
                rim_draw.line((x, ys[x], x + 1, ys[x + 1]), fill=GOLD_LIGHT + (round(235 * light),))
        sky.alpha_composite(rim.filter(ImageFilter.GaussianBlur(0.5)))
        mist_band = vertical_gradient(size, [(0, (0, 0, 0)), ((base - 20) / HEIGHT, (0, 0, 0)),
                                             ((base + 14) / HEIGHT, (90, 90, 90)),
                                             ((base + 50) / HEIGHT, (0, 0, 0)), (1, (0, 0, 0))]).convert("L")
        mist = ImageChops.multiply(mist_band, fractal_noise(rng, size, (120, 60, 30)))
        sky.alpha_composite(tinted(mist.filter(ImageFilter.GaussianBlur(6)), (150, 112, 176) if index < 2 else (110, 80, 140)))

    # The crag and the castle on it, with lit windows.
    near = (12, 8, 22)
    castle = Image.new("RGBA", size, (0, 0, 0, 0))
    castle_draw = ImageDraw.Draw(castle)
    castle_draw.polygon([(110, 461), (150, 330), (166, 300), (190, 282), (340, 282),
                         (352, 300), (372, 318), (420, 350), (470, 461)], fill=near + (255,))
    windows = Image.new("L", size, 0)
    draw_castle(castle_draw, ImageDraw.Draw(windows), 290, near + (255,))
    sky.alpha_composite(castle)
    glow = windows.filter(ImageFilter.GaussianBlur(5)).point(lambda v: min(255, v * 3))
    sky.alpha_composite(tinted(glow, (230, 150, 70)))
    sky.alpha_composite(tinted(windows, GOLD_LIGHT))

    # Foreground hills and bare trees; the bottom stays dark for the panel.
    sky.alpha_composite(fill_below(size, ridge(rng, WIDTH, 372, 18, 0.5), (8, 6, 15)))
    trees = Image.new("RGBA", size, (0, 0, 0, 0))
    tree_draw = ImageDraw.Draw(trees)
    for x, y, length, depth in ((742, 392, 46, 7), (790, 400, 34, 6), (56, 396, 40, 7), (24, 404, 26, 6)):
        draw_tree(tree_draw, rng, x, y, length, math.pi / 2 + rng.uniform(-0.1, 0.1), 5, depth)
    sky.alpha_composite(trees)
    sky.alpha_composite(fill_below(size, ridge(rng, WIDTH, 408, 10, 0.5), (4, 3, 9)))

    # Fireflies of gold and violet over the valley.
    sparks = Image.new("RGBA", size, (0, 0, 0, 0))
    spark_draw = ImageDraw.Draw(sparks)
    for _ in range(18):
        x, y = rng.uniform(120, 720), rng.uniform(320, 372)
        colour = GOLD if rng.random() < 0.7 else VIOLET
        spark_draw.point((x, y), fill=colour + (round(rng.uniform(120, 230)),))
    sky.alpha_composite(sparks.filter(ImageFilter.GaussianBlur(0.6)))
    sky.alpha_composite(sparks)

    # Vignette and grain.
    vignette = radial_mask(size, (WIDTH / 2, HEIGHT * 0.42), 560, 1.0, 255).point(lambda v: 255 - v)
    sky.alpha_composite(tinted(vignette.point(lambda v: min(255, v * 0.9)), NIGHT))
    grain = Image.frombytes("L", size, rng.randbytes(WIDTH * HEIGHT)).point(lambda v: 128 + (v - 128) // 24)
    rgb = ImageChops.add(sky.convert("RGB"), Image.merge("RGB", (grain,) * 3), 1, -128)
    result = rgb.convert("RGBA")
    result.putalpha(255)
    return result


def icon_master(size=1024):
    """The emblem: a gold Q ringing a castle tower on a violet shield."""
    image = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    s = size / 256

    def box(*values):
        return tuple(v * s for v in values)

    body = Image.new("L", (size, size), 0)
    ImageDraw.Draw(body).rounded_rectangle(box(8, 8, 248, 248), radius=48 * s, fill=255)
    fill = vertical_gradient((size, size), [(0, (110, 52, 168)), (0.55, (52, 20, 88)), (1, (18, 8, 34))]).convert("RGBA")
    fill.putalpha(body)
    image.alpha_composite(fill)

    draw = ImageDraw.Draw(image)
    draw.rounded_rectangle(box(8, 8, 248, 248), radius=48 * s, outline=GOLD + (255,), width=round(10 * s))
    draw.rounded_rectangle(box(24, 24, 232, 232), radius=36 * s, outline=(216, 169, 255, 110), width=round(3 * s))

    # Tower inside the ring.
    tower = (26, 14, 44, 255)
    draw.rectangle(box(108, 100, 148, 176), fill=tower)
    for x in (104, 120, 136):
        draw.rectangle(box(x, 88, x + 14, 102), fill=tower)
    draw.rectangle(box(122, 150, 134, 176), fill=GOLD_LIGHT + (255,))
    draw.ellipse(box(122, 144, 134, 156), fill=GOLD_LIGHT + (255,))

    # The Q: a thick ring and its tail.
    draw.ellipse(box(52, 46, 204, 198), outline=GOLD + (255,), width=round(22 * s))
    draw.polygon([box(136, 150)[0:2], box(154, 134)[0:2], box(210, 198)[0:2], box(192, 210)[0:2]], fill=GOLD + (255,))
    draw.ellipse(box(60, 54, 196, 190), outline=(255, 236, 190, 120), width=round(3 * s))
    return image


def icons():
    master = icon_master()
    return {n: master.resize((n, n), Image.LANCZOS) for n in ICON_SIZES}


def main():
    output = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "ui" / "art")
    output.mkdir(parents=True, exist_ok=True)
    rng = random.Random(SEED)
    background(rng).save(output / "background.png", optimize=True)
    images = icons()
    for n, image in images.items():
        image.save(output / f"icon-{n}.png", optimize=True)
    largest = images[ICON_SIZES[-1]]
    largest.save(output / "quorl.ico", sizes=[(n, n) for n in ICON_SIZES],
                 append_images=[images[n] for n in ICON_SIZES[:-1]])


if __name__ == "__main__":
    main()
