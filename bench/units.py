"""What a threshold number means, drawn: docs/units.png for the README.

A chart of steps of 10, 20, 40, 80 and 160 grey levels, the gradient across
it in either units, and the maps of one threshold pair in either units on
the chart alone and on the chart beside a bright mark. Relative thresholds
are shares of each image's strongest gradient, so the mark raises them and
the fainter steps are lost; absolute thresholds are grey levels of 8 bits
through the blur and Sobel step, the same on every image and pixel type.

Run with the project's interpreter and the quality group:
  KALVEXON_GROUPS=quality bash scripts/setup.sh; scripts/python bench/units.py
"""

from __future__ import annotations

import argparse
import os

import numpy as np

import kalvexon

HERE = os.path.dirname(os.path.abspath(__file__))
STEPS = (10, 20, 40, 80, 160)
LOW, HIGH = 20.0, 50.0


def chart(mark: bool) -> np.ndarray:
    """Bars of 40 + step grey levels on a ground of 40, with a little noise;
    with `mark`, a white square ring at the right end."""
    rows, width = 120, 56
    a = np.full((rows, width * len(STEPS) + 48), 40.0)
    for i, step in enumerate(STEPS):
        a[20:100, width * i + 20 : width * (i + 1)] = 40.0 + step
    if mark:
        a[50:70, -40:-20] = 255.0
        a[54:66, -36:-24] = 0.0
    rng = np.random.default_rng(0)
    return np.clip(np.round(a + rng.normal(0, 1.0, a.shape)), 0, 255).astype(np.uint8)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", default=os.path.join(HERE, "..", "docs", "units.png"))
    args = ap.parse_args()
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(3, 2, figsize=(11, 8.2), gridspec_kw={"height_ratios": [1, 1.1, 1]})
    for col, mark in enumerate((False, True)):
        image = chart(mark)
        ax[0, col].imshow(image, cmap="gray", vmin=0, vmax=255)
        ax[0, col].set_title(
            "steps of " + ", ".join(map(str, STEPS)) + " levels" + (" and a bright mark" if mark else "")
        )
        ax[0, col].axis("off")
        # The gradient across the middle row, in both units.
        row = 60
        strongest = kalvexon.thresholds(image, quantile=1.0, share=1.0, ratio=1.0, noise_factor=0, units="absolute")[1]
        profile = magnitude_row(image, row)
        ax[1, col].plot(profile, color="black", lw=1, label="absolute: Sobel magnitude of grey levels")
        ax[1, col].plot(
            profile * 255 / strongest, color="tab:orange", lw=1, label="relative: 255 = this image's strongest"
        )
        for t, style in ((LOW, ":"), (HIGH, "--")):
            ax[1, col].axhline(t, color="tab:blue", ls=style, lw=1)
        ax[1, col].set_ylim(0, 600)
        ax[1, col].set_xlim(0, image.shape[1])
        ax[1, col].set_title(f"gradient along row {row}; dashed/dotted: high {HIGH:g} / low {LOW:g}", fontsize=9)
        if col == 0:
            ax[1, col].legend(fontsize=8, loc="upper left")
        both = np.zeros(image.shape + (3,), np.uint8)
        rel = np.asarray(kalvexon.edges(image, LOW, HIGH, thin=True, pad=True, units="relative")) > 0
        ab = np.asarray(kalvexon.edges(image, LOW, HIGH, thin=True, pad=True, units="absolute")) > 0
        both[ab] = (255, 255, 255)
        both[rel & ~ab] = (255, 140, 0)
        both[ab & ~rel] = (80, 160, 255)
        ax[2, col].imshow(both)
        ax[2, col].set_title(
            f"edges at {LOW:g} / {HIGH:g}: white both units, blue absolute only, orange relative only", fontsize=8
        )
        ax[2, col].axis("off")
    fig.tight_layout()
    fig.savefig(args.out, dpi=90)
    print(f"units: wrote {os.path.relpath(args.out)}")


def magnitude_row(image: np.ndarray, row: int) -> np.ndarray:
    """The absolute gradient along one row after one blur pass: at each
    pixel, the strongest gradient of the 7 x 7 window around it, whose map
    after one pass and the Sobel step is that one pixel."""
    strip = image[row - 3 : row + 4]
    out = np.zeros(image.shape[1])
    for j in range(3, image.shape[1] - 3):
        window = np.ascontiguousarray(strip[:, j - 3 : j + 4])
        out[j] = kalvexon.thresholds(window, quantile=1.0, share=1.0, ratio=1.0, noise_factor=0, units="absolute")[1]
    return out


if __name__ == "__main__":
    main()
