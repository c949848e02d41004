#!/usr/bin/env python3
"""Makes the desktop program's PNG and GIF pictures from our own SVG
drawings: the still pictures from the SVG files beside this script, the
animations from SVG frames drawn here, one per frame."""
import math
import os
import subprocess
import sys
import tempfile

STILLS = {
    "blank.png": "blank.svg",
    "dots.png": "dots.svg",
    "grey-arrow-down.png": "grey-arrow-down.svg",
    "whitelabel/blue-tray.png": "whitelabel/blue-tray.svg",
    "whitelabel/connecting-tray.png": "whitelabel/connecting-tray.svg",
    "whitelabel/disconnected-tray.png": "whitelabel/disconnected-tray.svg",
}


def svg(width, height, body):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
            f'viewBox="0 0 {width} {height}">{body}</svg>\n')


def configure_frame(i, count):
    # A ring of twelve spokes whose bright spoke goes round.
    body = ['<rect width="92" height="92" fill="white"/>']
    for spoke in range(12):
        angle = 2 * math.pi * spoke / 12
        lit = (spoke - i * 12 // count) % 12
        opacity = 1.0 - lit / 13
        x1, y1 = 46 + 18 * math.cos(angle), 46 + 18 * math.sin(angle)
        x2, y2 = 46 + 36 * math.cos(angle), 46 + 36 * math.sin(angle)
        body.append(f'<line x1="{x1:.2f}" y1="{y1:.2f}" x2="{x2:.2f}" y2="{y2:.2f}" stroke="#2B80BB" '
                    f'stroke-opacity="{opacity:.2f}" stroke-width="6" stroke-linecap="round"/>')
    return svg(92, 92, "".join(body))


def dots_frame(i, count):
    body = ['<rect width="24" height="8" fill="white"/>']
    for dot in range(3):
        phase = (i / count * 3 - dot) % 3
        radius = 3.2 if phase < 1 else 2.0
        body.append(f'<circle cx="{4 + dot * 8}" cy="4" r="{radius}" fill="#515B60"/>')
    return svg(24, 8, "".join(body))


def loader_frame(i, count):
    start = 2 * math.pi * i / count
    end = start + 1.5 * math.pi
    x1, y1 = 32 + 24 * math.cos(start), 32 + 24 * math.sin(start)
    x2, y2 = 32 + 24 * math.cos(end), 32 + 24 * math.sin(end)
    body = ('<rect width="64" height="64" fill="white"/>'
            '<circle cx="32" cy="32" r="24" fill="none" stroke="#ECEFF1" stroke-width="6"/>'
            f'<path d="M{x1:.2f} {y1:.2f} A24 24 0 1 1 {x2:.2f} {y2:.2f}" fill="none" stroke="#2B80BB" '
            'stroke-width="6" stroke-linecap="round"/>')
    return svg(64, 64, body)


ANIMATIONS = {
    "configure.gif": (configure_frame, 59),
    "loading-dots.gif": (dots_frame, 24),
    "blue-loader.gif": (loader_frame, 12),
}


def main():
    source, output = sys.argv[1], sys.argv[2]
    os.makedirs(os.path.join(output, "whitelabel"), exist_ok=True)
    for target, drawing in STILLS.items():
        subprocess.run(["convert", "-background", "none", os.path.join(source, drawing),
                        os.path.join(output, target)], check=True)
    for target, (draw, count) in ANIMATIONS.items():
        with tempfile.TemporaryDirectory() as frames:
            names = []
            for i in range(count):
                name = os.path.join(frames, f"{i:03d}.svg")
                with open(name, "w") as out:
                    out.write(draw(i, count))
                names.append(name)
            subprocess.run(["convert", "-delay", "4", "-loop", "0", *names, os.path.join(output, target)], check=True)


if __name__ == "__main__":
    main()
