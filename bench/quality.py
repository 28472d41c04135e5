"""Boundary benchmark: how well each edge detector finds the outlines of shapes
in synthetic pictures whose true outlines are known.

Run with the project's interpreter (`make quality`, or scripts/python
bench/quality.py [--quick] [--images N] [--fit-images N] [--methods a,b]
[--set all/grey/colour] [--colour-images N]).
OpenCV's Python bindings live in the system Python 3.11 (python3-opencv), so
OpenCV's Canny runs in a child /usr/bin/python3 executing this same file as
a worker: it reads the picture set from the cache's .npy file and sends back
packed bits.

Pictures. A seeded generator (numpy only): shapes (polygons, ellipses, blobs)
of random grey levels, a quarter of them only 8 to 20 levels from what they
cover, some textured, over a smooth gradient, drawn in turn over one another
into a label map. By turns a picture has a few large shapes, a middling
number or a few hundred small ones (true outline densities about 0.3 % to
5 %). Half the pictures are unevenly lit (darker away from a bright spot).
Then a lens-like Gaussian blur of a random sigma and Gaussian noise of one of
six strengths (sigma 1 to 30), rounded and clipped to 8 bits. Every picture
depends only on the seed and its index. at_depth gives the same picture as
uint16 (x 257) or float (/ 255).

Held-out pictures. Two seeds make two sets that share no picture: the
automatic rule's constants (quantile, noise factor, ratio) are fitted on the
fit set, and every reported figure comes from the report set, which nothing
was chosen on. The best blur the rule is fitted at is the best of fixed
thresholds on the fit set too.

True outlines: the pixels whose right or lower neighbour has another label
(lines on the upper or left side of each change of label), thinned to
one-pixel 8-connected lines: along a diagonal running down to the right those
pixels form a 4-connected staircase, twice as many per unit of length as
along the other diagonal, which a thin detector could never match.

Scoring, three protocols, each within a distance tolerance (2 pixels):
- one to one on maps as returned: the offsets within the tolerance are taken
  in order of increasing length, and at each one every still unmatched true
  pixel whose partner at that offset is a still unmatched detected pixel is
  matched to it. A line detected twice over next to one true line thus has
  half its pixels matched, and the extra pixels of a 4-connected step along
  a diagonal outline (the true outline is 8-connected) stay unmatched;
- one to one on maps thinned first to one-pixel lines (scikit-image's
  thinning), the usual protocol of boundary benchmarks, fairer to detectors
  whose lines differ in thickness;
- distance only: a detected pixel counts when a true pixel lies within the
  tolerance, and a true pixel when a detected one does, without pairing.
Precision is the detected pixels that count over the detected, recall the
true pixels that count over the true; with no detected pixels precision is
0 (and with no true pixels, recall is 0), so an empty map scores F = 0.
Pixels within BORDER of the picture's border are left out for every method
(none: the road's border, reflect by default, finds edges up to the frame,
as OpenCV's and scikit-image's do, so the frame's pixels are scored too).

Colour pictures (bench/quality_colour.py, --set colour or all): RGB pictures
in pairs of the same shapes, isoluminant (the shapes' luma that of the
background) and ordinary, with noise drawn for each channel on its own; the
same scoring, with F by kind of picture and by noise strength, and which
colour option of kalvexon.edges the figures support as the default for
colour input. --set colour alone puts its section into the existing
docs/quality.md.

Strong marks. Each report picture again with one strong mark laid over it
after its blur and noise (bench/quality_pictures.py, add_mark, seeded by the
picture's index and the mark's kind): a caption (a row of saturated strokes
with a dark rim), a bright frame near the picture's edge, a seam between two
halves whose brightness differs by SEAM_OFFSET levels, or a few saturated
pixels. Each mark's mask is the pixels it covers (and those a seam's offset
would clip) grown by the tolerance and the road's margin; F is counted on the
pixels outside it only, for the picture with the mark and without it, for
kalvexon's default edges(image) and each peer at its ODS setting of each
protocol. The goal: a drop of at most MARK_GOAL for every kind.

Figures. F = 2PR / (P + R). ODS: the best F of one setting for the whole set
(counts summed over the pictures), under each protocol. OIS: each picture's
best setting, counts summed. At each method's ODS setting also the density
(edge pixels per pixel scored) and the branch rate (edge pixels with 3 or
more of their 8 neighbours on, per 1000 edge pixels). Automatic thresholds
are set against the best fixed thin setting of each noise strength, and
their maps' density against the true outlines' density.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from quality_methods import (
    BORDERS,
    DEFAULT_SMOOTHING,
    FORMER_LEFT_OUT,
    PEERS,
    KalvexonAuto,
    KalvexonBorder,
    KalvexonFixed,
    KalvexonRule,
    Setting,
    all_methods,
    blur_args,
    border_lines,
    has_option,
    kalvexon_missing,
    method_key,
    method_maps,
    opencv_worker,
    protocols_run,
    run_method,
    smoothing_label,
    summary_table,
    table,
    tail_label,
)
from quality_pictures import (
    BLUR_RANGE,
    BORDER,
    DEFAULT_FIT_IMAGES,
    DEFAULT_IMAGES,
    FIT_SEED,
    GENERATOR_VERSION,
    MARK_KINDS,
    NOISE_LEVELS,
    QUICK_IMAGES,
    REPORT_SEED,
    ROOT,
    SEAM_OFFSET,
    SIZE,
    TOLERANCE,
    at_depth,
    marked_set,
    picture_set,
)
from quality_scoring import DETECTED, PROTOCOL_NAMES, TRUE, prf, score_outside

# A strong mark may cost the rest of the picture at most this much F.
MARK_GOAL = 0.01


def noise_lines(results, noise, protocol):
    """F at each method's ODS setting, over the pictures of each noise level."""
    levels = sorted(set(noise.tolist()))
    lines = [
        f"F at each method's ODS setting by the pictures' noise sigma, {PROTOCOL_NAMES[protocol]}:",
        "",
        "| method | " + " | ".join(f"noise {n:g}" for n in levels) + " |",
        "|---|" + "---|" * len(levels),
    ]
    for r in results:
        fs = [r.f_where(noise == n, protocol) for n in levels]
        lines.append(f"| {r.method.name} | " + " | ".join(f"{f:.3f}" for f in fs) + " |")
    return lines + [""]


def best_fixed_by_noise(fixed, masks, smoothing=None):
    """The best F of any one fixed setting over the pictures of each mask,
    among the settings of `smoothing` (a label; None: all)."""
    keep = [k for k, s in enumerate(fixed.settings) if smoothing is None or smoothing_label(s.params) == smoothing]
    return [max(prf(fixed.counts[k][m].sum(axis=0))[2] for k in keep) for m in masks]


def auto_lines(results, pictures):
    """Automatic thresholds (thin) and the default mode against the best fixed
    thin setting of each noise strength (of the same blur, and of any blur),
    and their maps' density over the true outlines' density, by noise
    strength."""
    by_name = {r.method.name: r for r in results}
    fixed = by_name.get("kalvexon thin")
    auto = by_name.get("kalvexon auto thin")
    rows = [(f"auto thin {s.label}", auto, k, s.label) for k, s in enumerate(auto.settings)] if auto else []
    if "kalvexon default" in by_name:
        rows.insert(0, ("default edges(image)", by_name["kalvexon default"], 0, None))
    if fixed is None or not rows:
        return []
    levels = sorted(set(pictures.noise.tolist()))
    masks = [pictures.noise == n for n in levels]
    any_blur = best_fixed_by_noise(fixed, masks)
    head = "| | " + " | ".join(f"noise {n:g}" for n in levels) + " | worst |"
    rule = "|---|" + "---|" * (len(levels) + 1)
    same = [
        "Automatic thresholds' F over the best fixed `thin` thresholds of the same blur, for each noise strength",
        "(one to one, as returned; target at least 0.95):",
        "",
        head,
        rule,
    ]
    anywhere = [
        "F over the best fixed `thin` setting of any blur, for each noise strength (a blur chosen per noise",
        "strength, which no one blur can match everywhere):",
        "",
        head,
        rule,
        "| best fixed thin F | " + " | ".join(f"{f:.3f}" for f in any_blur) + " | |",
    ]
    dens = ["Edge pixels over true outline pixels, by noise strength (target at most 1.5):", "", head, rule]
    for label, r, k, smoothing in rows:
        ratios = [r.counts[k][m][:, DETECTED].sum() / max(1, r.counts[k][m][:, TRUE].sum()) for m in masks]
        dens.append(f"| {label} | " + " | ".join(f"{d:.2f}" for d in ratios) + f" | {max(ratios):.2f} |")
        for lines, best in ((anywhere, any_blur), (same, best_fixed_by_noise(fixed, masks, smoothing))):
            if lines is same and smoothing is None:
                continue
            fractions = [r.f_where(m, setting=k) / max(b, 1e-12) for m, b in zip(masks, best, strict=True)]
            lines.append(f"| {label} | " + " | ".join(f"{f:.3f}" for f in fractions) + f" | {min(fractions):.3f} |")
    return [*same, "", *dens, "", *anywhere, ""]


def comparison_lines(results, protocols):
    """The best kalvexon mode against the default mode and against the best
    peer, under each protocol."""
    ours = [r for r in results if r.method.name.startswith("kalvexon") and r.method.name != "kalvexon default"]
    peers = [r for r in results if r.method.name in PEERS]
    default = next((r for r in results if r.method.name == "kalvexon default"), None)
    if not ours:
        return []
    lines = [
        "| protocol | best kalvexon mode | F | default edges(image) F | default - best | best peer | F | best - peer |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for p in protocols:
        best = max(ours, key=lambda r: r.ods_prf[p][2])
        f = best.ods_prf[p][2]
        d = f"{default.ods_prf[p][2]:.3f} | {default.ods_prf[p][2] - f:+.3f}" if default else "- | -"
        if peers:
            peer = max(peers, key=lambda r: r.ods_prf[p][2])
            pf = peer.ods_prf[p][2]
            tail = f"{peer.method.name} | {pf:.3f} | {f - pf:+.3f}"
        else:
            tail = "- | - | -"
        lines.append(f"| {PROTOCOL_NAMES[p]} | {best.method.name} | {f:.3f} | {d} | {tail} |")
    return lines + [""]


def units_lines(pictures, count):
    """Whether a call gives the same map for the same picture as uint8, as
    uint16 (x 257) and as float (/ 255)."""
    if kalvexon_missing("auto"):
        return []
    import kalvexon

    calls = [("edges(image)", {})]
    if has_option("edges", "units"):
        calls += [
            ("edges(image, thin=True, units='absolute')", {"thin": True, "units": "absolute"}),
            (
                "edges(image, 10, 30, thin=True, units='absolute')",
                {"low": 10, "high": 30, "thin": True, "units": "absolute"},
            ),
        ]
    depths = ("uint16", "float32", "float64")
    lines = [
        f"Pictures whose map at another depth is the map from uint8, of the first {count} report pictures:",
        "",
        "| call | " + " | ".join(depths) + " |",
        "|---|" + "---|" * len(depths),
    ]
    for label, kwargs in calls:
        same = []
        for depth in depths:
            same.append(
                sum(
                    np.array_equal(
                        np.asarray(kalvexon.edges(at_depth(image, depth), **kwargs)),
                        np.asarray(kalvexon.edges(image, **kwargs)),
                    )
                    for image in pictures.images[:count]
                )
            )
        lines.append(f"| {label} | " + " | ".join(f"{k} of {count}" for k in same) + " |")
    return lines + [""]


def marks_run(results, pictures, protocols, pool, log):
    """F outside each kind of strong mark, on the report pictures with the
    mark and without it: kalvexon's default edges(image) and each peer at its
    ODS setting of each protocol. Returns {kind: {(method, protocol): (F
    without, F with)}} and the share of pixels under the masks by kind."""
    runs = []
    default = next((r for r in results if r.method.name == "kalvexon default"), None)
    if default is not None:
        runs.append((default.method, {p: default.settings[0] for p in protocols}))
    for r in results:
        if r.method.name in PEERS:
            runs.append((r.method, {p: r.settings[r.best[p]] for p in protocols}))
    figures, shares = {}, {}
    plain = {}
    for method, chosen in runs:
        distinct = list({s.label: s for s in chosen.values()}.values())
        plain[method.name] = dict(
            zip(
                [s.label for s in distinct],
                method_maps(method, distinct, pictures.images, pictures.path, pool),
                strict=True,
            )
        )
    for kind in MARK_KINDS:
        t0 = time.perf_counter()
        images, masks, path = marked_set(pictures, kind)
        shares[kind] = float(masks.mean())
        figures[kind] = {}
        for method, chosen in runs:
            distinct = list({s.label: s for s in chosen.values()}.values())
            marked = dict(
                zip([s.label for s in distinct], method_maps(method, distinct, images, path, pool), strict=True)
            )
            for label in marked:
                rows = {}
                for name, maps in (("without", plain[method.name][label]), ("with", marked[label])):
                    rows[name] = np.stack(
                        list(
                            pool.map(
                                lambda i, maps=maps, masks=masks: score_outside(maps[i], pictures.truth[i], masks[i]),
                                range(len(images)),
                            )
                        )
                    )
                for p, s in chosen.items():
                    if s.label != label:
                        continue
                    without, marked_rows = rows["without"], rows["with"]
                    figures[kind][(method.name, p)] = (
                        prf(without.sum(axis=0), p)[2],
                        prf(marked_rows.sum(axis=0), p)[2],
                    )
                    if p == protocols[0]:
                        # A pooled F can hide a picture that lost most of its
                        # edges behind others that gained a little.
                        kept = marked_rows[:, DETECTED].sum() / max(1, without[:, DETECTED].sum())
                        worst = max(prf(a, p)[2] - prf(b, p)[2] for a, b in zip(without, marked_rows, strict=True))
                        figures[kind][(method.name, "pictures")] = (kept, worst)
        log(f"marks: {kind} in {time.perf_counter() - t0:.0f} s")
    return figures, shares


def marks_lines(figures, shares, protocols):
    """The table of F outside each mark, without and with it, and the goal."""
    if not figures:
        return []
    head = (
        "| mark | method | "
        + " | ".join(f"{p}: without | with | drop" for p in protocols)
        + f" | edge pixels kept | worst picture's drop ({protocols[0]}) | goal |"
    )
    lines = [
        "One strong mark laid over each report picture after its blur and noise: a caption (a row of saturated",
        "strokes), a bright frame near the picture's edge, a seam between two halves whose brightness differs by "
        f"{SEAM_OFFSET} levels (as two exposures in one mosaic), and a few saturated pixels. F counts only the "
        "pixels outside the mark's mask (the pixels it covers, grown by the tolerance and the road's margin), on the "
        "picture with the mark and on the same picture without it; peers at their ODS setting of each protocol, "
        "kalvexon at `edges(image)`. Edge pixels kept: the map's pixels outside the mask with it over without it "
        "(maps as returned); the worst picture's drop: the largest loss of F of one picture. Goal: a drop of the "
        f"pooled F of at most {MARK_GOAL:g} under every protocol.",
        "",
        head,
        "|---|---|" + "---|---|---|" * len(protocols) + "---|---|---|",
    ]
    names = []
    for kind in figures:
        for name, _ in figures[kind]:
            if name not in names:
                names.append(name)
    for kind, by in figures.items():
        for name in names:
            if (name, protocols[0]) not in by:
                continue
            cells, worst = [], 0.0
            for p in protocols:
                without, marked = by[(name, p)]
                worst = max(worst, without - marked)
                cells.append(f"{without:.3f} | {marked:.3f} | {without - marked:+.3f}")
            kept, worst_picture = by[(name, "pictures")]
            cells.append(f"{kept:.3f} | {worst_picture:+.3f}")
            goal = "pass" if worst <= MARK_GOAL else "fail"
            lines.append(
                f"| {kind} ({100 * shares[kind]:.1f}% masked) | {name} | " + " | ".join(cells) + f" | {goal} |"
            )
    default = [by.get(("kalvexon default", p)) for by in figures.values() for p in protocols]
    if all(d is not None for d in default):
        failed = [
            kind
            for kind, by in figures.items()
            if max(by[("kalvexon default", p)][0] - by[("kalvexon default", p)][1] for p in protocols) > MARK_GOAL
        ]
        verdict = "every kind passes" if not failed else "fails on " + ", ".join(failed)
        lines += ["", f"kalvexon's default `edges(image)`: {verdict}."]
        # A pooled F can hold while edges go: outside its mask a mark changes
        # the map only through the thresholds, and pictures whose F gains from
        # higher ones can outweigh those whose faint outlines go.
        hidden = [
            f"{kind} (edge pixels kept {by[('kalvexon default', 'pictures')][0]:.3f}, worst picture "
            f"{-by[('kalvexon default', 'pictures')][1]:+.3f})"
            for kind, by in figures.items()
            if kind not in failed
            and (by[("kalvexon default", "pictures")][0] < 0.99 or by[("kalvexon default", "pictures")][1] > MARK_GOAL)
        ]
        if hidden:
            lines.append(
                "Passing on the pooled F but losing edges outside the mark: " + ", ".join(hidden) + "; outside its "
                "mask a mark moves the map only through the thresholds, and the pictures whose F gains from higher "
                "ones outweigh those whose faint outlines go."
            )
    return lines + [""]


def fit_rule(pictures, quick, pool, log):
    """Fixed thin thresholds on the fit pictures (their best smoothing is the
    "best blur"), the rule's grid at the default blur and at that one, and the
    package's present rule at both: (fixed, rule, present) results."""
    fixed = KalvexonFixed("kalvexon thin (fit)", "any", True)
    fixed.thin_maps = False
    fixed = run_method(fixed, pictures, quick, pool, log)
    best = blur_args(fixed.settings[fixed.best["returned"]].params)
    smoothings = [DEFAULT_SMOOTHING] + ([best] if best != DEFAULT_SMOOTHING else [])
    rule = KalvexonRule(smoothings)
    rule.thin_maps = False
    rule = run_method(rule, pictures, quick, pool, log)
    auto = KalvexonAuto("kalvexon auto thin (fit)", True)
    auto.thin_maps = False
    present = None
    if not auto.missing():
        present = run_method(
            auto, pictures, quick, pool, log, [Setting(dict(s), smoothing_label(s), "") for s in smoothings]
        )
    return fixed, rule, present


def rule_figures(result, k, masks, best_fixed):
    """(worst F fraction over the noise strengths, worst density ratio, F of
    all the pictures) of setting k."""
    c = result.counts[k]
    fractions = [prf(c[m].sum(axis=0))[2] / max(b, 1e-12) for m, b in zip(masks, best_fixed, strict=True)]
    ratios = [c[m][:, DETECTED].sum() / max(1, c[m][:, TRUE].sum()) for m in masks]
    return min(fractions), max(ratios), prf(c.sum(axis=0))[2]


def fit_lines(fixed, rule, present, pictures, top=8):
    """The rule's grid ranked per smoothing: first the settings whose maps stay
    within 1.5 times the true density at every noise strength, then by the
    worst F fraction, then by F. Returns (lines, {smoothing label: best
    params})."""
    levels = sorted(set(pictures.noise.tolist()))
    masks = [pictures.noise == n for n in levels]
    best_fixed = best_fixed_by_noise(fixed, masks)
    lines = [
        f"Best fixed thin setting on the fit pictures: {fixed.settings[fixed.best['returned']].label} "
        f"(F {fixed.ods_prf['returned'][2]:.3f}); per noise strength "
        + ", ".join(f"{n:g}: {f:.3f}" for n, f in zip(levels, best_fixed, strict=True))
        + ".",
        "",
    ]
    chosen = {}
    by_smoothing = {}
    for k, s in enumerate(rule.settings):
        by_smoothing.setdefault(smoothing_label(s.params), []).append(k)
    # Each smoothing's rule is set against the fixed thresholds of that smoothing.
    same_blur = {label: best_fixed_by_noise(fixed, masks, label) for label in by_smoothing}
    for label, ks in by_smoothing.items():
        best_fixed = same_blur[label]

        def rank(k, best_fixed=best_fixed):
            worst, density, f = rule_figures(rule, k, masks, best_fixed)
            return (density > 1.5, -round(worst, 3), -f)

        ranked = sorted(ks, key=rank)
        lines += [
            f"The rule at {label}, best {min(top, len(ranked))} of {len(ranked)} (fit pictures; F fractions of the "
            "best fixed thresholds of the same blur, for each noise strength):",
            "",
            "| setting | worst F fraction | worst density ratio | F |",
            "|---|---|---|---|",
        ]
        if present is not None:
            k = next(i for i, s in enumerate(present.settings) if s.label == label)
            w, d, f = rule_figures(present, k, masks, best_fixed)
            lines.append(f"| the package's present rule | {w:.3f} | {d:.2f} | {f:.3f} |")
        for k in ranked[:top]:
            w, d, f = rule_figures(rule, k, masks, best_fixed)
            lines.append(f"| {rule.settings[k].label} | {w:.3f} | {d:.2f} | {f:.3f} |")
        lines.append("")
        chosen[label] = rule.settings[ranked[0]].params
    lines += joint_lines(rule, by_smoothing, masks, same_blur)
    return lines, chosen


def joint_lines(rule, by_smoothing, masks, same_blur):
    """The package's rule has one noise factor, one ratio and one quantile
    rule for every blur: each (quantile rule, noise factor, ratio) ranked by
    the mean over the blurs of the worst F fraction, those whose maps stay
    within 1.5 times the true density everywhere first."""
    figures = {k: rule_figures(rule, k, masks, same_blur[label]) for label, ks in by_smoothing.items() for k in ks}
    groups = {}
    for label, ks in by_smoothing.items():
        for k in ks:
            p = rule.settings[k].params
            groups.setdefault((p["tail"], p.get("noise_factor"), p["ratio"]), {})[label] = k

    def rank(group):
        fs = [figures[k] for k in group.values()]
        return (any(f[1] > 1.5 for f in fs), -sum(f[0] for f in fs) / len(fs), -sum(f[2] for f in fs) / len(fs))

    joint = sorted(groups.items(), key=lambda kv: rank(kv[1]))
    labels = list(by_smoothing)
    lines = [
        "One quantile rule, noise factor and ratio for every blur, the best 8 (fit pictures; at each blur the worst",
        "F fraction over the noise strengths, the worst density ratio and F):",
        "",
        "| quantile rule | noise_factor | ratio | " + " | ".join(labels) + " | mean worst fraction |",
        "|---|---|---|" + "---|" * (len(labels) + 1),
    ]
    for (tail, factor, ratio), group in joint[:8]:
        cells = ["{:.3f}, {:.2f}, {:.3f}".format(*figures[group[label]]) if label in group else "-" for label in labels]
        lines.append(
            f"| {tail_label(tail)} | {'-' if factor is None else f'{factor:g}'} | {ratio:g} | "
            + " | ".join(cells)
            + f" | {-rank(group)[1]:.3f} |"
        )
    (tail, factor, ratio), _ = joint[0]
    lines += [
        "",
        f"Best: content term {tail_label(tail)} (a quantile is 1 - tail, sigma 1.4 sqrt(times) for blur passes), "
        f"noise_factor {'-' if factor is None else f'{factor:g}'}, ratio {ratio:g}.",
        "",
    ]
    return lines


def plot(results, path, protocols):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [p for p in ("returned", "thinned") if p in protocols]
    fig, axes = plt.subplots(1, len(shown), figsize=(7.5 * len(shown), 7), squeeze=False)
    grid = np.linspace(0.01, 1, 200)
    for ax, protocol in zip(axes[0], shown, strict=True):
        for f in np.arange(0.1, 1.0, 0.1):  # lines of equal F
            r = grid[grid > f / (2 - f)]
            ax.plot(r, f * r / (2 * r - f), color="0.88", lw=0.8, zorder=0)
        for k, res in enumerate(results):
            color = f"C{k % 10}"
            points = res.curve(protocol)
            if len(points) > 1:
                ax.plot([p[0] for p in points], [p[1] for p in points], "-", color=color, lw=1.2)
            p, r, f = res.ods_prf[protocol]
            label = f"{res.method.name} ODS {f:.3f} ({res.settings[res.best[protocol]].label})"
            ax.plot([r], [p], "o", color=color, label=label)
        ax.set_xlim(0.4, 1)
        ax.set_ylim(0.4, 1)
        ax.set_xlabel("recall")
        ax.set_ylabel("precision")
        ax.set_title(f"{PROTOCOL_NAMES[protocol]} (tolerance 2 px)", fontsize=10)
        ax.legend(loc="lower left", fontsize=7)
    fig.suptitle("Outlines of synthetic pictures (report set): precision and recall")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--images", type=int, help=f"report pictures (default {DEFAULT_IMAGES}, {QUICK_IMAGES} with --quick)"
    )
    parser.add_argument(
        "--fit-images", type=int, help=f"fit pictures (default {DEFAULT_FIT_IMAGES}, {QUICK_IMAGES} with --quick)"
    )
    parser.add_argument("--quick", action="store_true", help="smaller grids and fewer pictures")
    keys = [method_key(m) for m in all_methods()]
    parser.add_argument("--methods", help="comma-separated, of: " + ", ".join(keys) + " (default: all that run here)")
    parser.add_argument("--no-fit", action="store_true", help="skip fitting the automatic rule on the fit pictures")
    parser.add_argument(
        "--set",
        choices=("all", "grey", "colour"),
        default="all",
        help="the grey pictures, the colour ones (bench/quality_colour.py) or both (default); --set colour "
        "with docs puts its section into the existing quality.md",
    )
    parser.add_argument("--colour-images", type=int, help="colour pictures (default 24, 8 with --quick)")
    parser.add_argument("--jobs", type=int, default=2, help="threads over the pictures (default 2)")
    parser.add_argument("--docs", help="folder for quality.md and quality.png (default docs/, none with --quick)")
    parser.add_argument("--opencv-worker", metavar="NPY", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.opencv_worker:
        return opencv_worker(args.opencv_worker)

    started = time.perf_counter()
    count = args.images or (QUICK_IMAGES if args.quick else DEFAULT_IMAGES)
    fit_count = args.fit_images or (QUICK_IMAGES if args.quick else DEFAULT_FIT_IMAGES)
    docs = args.docs or (None if args.quick else os.path.join(ROOT, "docs"))
    methods = all_methods()
    if args.methods:
        wanted = args.methods.split(",")
        unknown = sorted(set(wanted) - set(keys))
        if unknown:
            parser.error(f"unknown methods {', '.join(unknown)}; choose from {', '.join(keys)}")
        methods = [m for m in methods if method_key(m) in wanted]

    def log(text):
        print(text, file=sys.stderr, flush=True)

    grey, colour = args.set in ("all", "grey"), args.set in ("all", "colour")
    if grey:
        t0 = time.perf_counter()
        pictures = picture_set(count, seed=REPORT_SEED)
        log(f"{count} report pictures of {SIZE} x {SIZE} ready in {time.perf_counter() - t0:.1f} s")
        inner = (SIZE - 2 * BORDER) ** 2
        pixels = count * inner
        truth = pictures.truth[:, BORDER : SIZE - BORDER, BORDER : SIZE - BORDER]
        per_picture = truth.reshape(count, -1).mean(axis=1)
    else:
        methods = []

    results, skipped = [], []
    fitted = []
    border_results = []
    colour_lines = []
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        if colour:
            import quality_colour as qc

            colour_count = args.colour_images or (qc.QUICK_COLOUR_IMAGES if args.quick else qc.DEFAULT_COLOUR_IMAGES)
            t0 = time.perf_counter()
            colour_lines, colour_skipped = qc.run(args.quick, colour_count, pool, log)
            colour_seconds = time.perf_counter() - t0
            skipped += colour_skipped
        for method in methods:
            why = method.missing()
            if why:
                skipped.append(f"{method.name}: {why}")
                log(f"{method.name}: skipped, {why}")
                continue
            results.append(run_method(method, pictures, args.quick, pool, log))
        borders = [KalvexonBorder(b) for b in BORDERS] + [KalvexonBorder("none", FORMER_LEFT_OUT)]
        if methods and not any(b.missing() for b in borders):
            border_results = [run_method(b, pictures, args.quick, pool, log) for b in borders]
        marks = ({}, {})
        if results:
            marks = marks_run(results, pictures, protocols_run(results), pool, log)
        rule_missing = KalvexonRule().missing()
        if grey and not args.no_fit and not rule_missing:
            fit_pictures = picture_set(fit_count, seed=FIT_SEED)
            fitted = [fit_pictures, *fit_rule(fit_pictures, args.quick, pool, log)]
        elif grey and rule_missing:
            skipped.append(f"fitting the automatic rule: {rule_missing}")
    elapsed = time.perf_counter() - started
    command = " ".join(["bench/quality.py", *(sys.argv[1:] if argv is None else argv)])
    if colour_lines:
        colour_lines += [
            f"The colour set took {colour_seconds:.0f} s of `{command}` on {os.cpu_count()} cores, {args.jobs} threads "
            "over the pictures; time per picture: processor time of one call on one thread at the ODS setting.",
            "",
        ]
    if not grey:
        for line in [*colour_lines, *skipped]:
            print(line)
        path = os.path.join(docs, "quality.md") if docs else None
        if path and os.path.exists(path) and colour_lines:
            qc.write_section(path, colour_lines, COLOUR_HEADING, EVERY_METHOD_HEADING)
            log(f"wrote the colour section of {path}")
        return 0
    protocols = protocols_run(results) if results else []
    if "thinned" not in protocols:
        skipped.append("the thinned protocol: scikit-image is not installed (make quality does that)")

    intro = [
        f"Report pictures: {count} of {SIZE} x {SIZE}, seed {REPORT_SEED}; fit pictures: {fit_count}, seed {FIT_SEED} "
        f"(generator v{GENERATOR_VERSION}). Noise sigma "
        + "/".join(f"{n:g}" for n in NOISE_LEVELS)
        + f" on 8 bits, blur sigma {BLUR_RANGE[0]:g}-{BLUR_RANGE[1]:g}; tolerance {TOLERANCE:g} px, border {BORDER} px "
        f"left out; true outline density {100 * truth.sum() / pixels:.2f}% (pictures from "
        f"{100 * per_picture.min():.2f}% to {100 * per_picture.max():.2f}%).",
        f"`{command}`: {elapsed:.0f} s on {os.cpu_count()} cores, {args.jobs} threads over the pictures; "
        "time per picture: processor time of one call on one thread at the ODS setting (blur included).",
    ]
    body = []
    if results:
        body += [*summary_table(results, protocols), ""]
        body += comparison_lines(results, protocols)
    autos = auto_lines(results, pictures)
    units = units_lines(pictures, min(count, 12)) if any(r.method.name == "kalvexon default" for r in results) else []
    detail = []
    for p in protocols:
        detail += table(results, pixels, p)
    for p in protocols:
        detail += noise_lines(results, pictures.noise, p)
    fits = fit_lines(*fitted[1:], fitted[0])[0] if fitted else []
    edges_at_border = border_lines(border_results, protocols) if border_results else []
    strong = marks_lines(*marks, protocols) if marks[0] else []
    for line in [*intro, "", *body, *autos, *units, *edges_at_border, *strong, *colour_lines, *detail, *fits, *skipped]:
        print(line)
    if docs and results:
        os.makedirs(docs, exist_ok=True)
        plot(results, os.path.join(docs, "quality.png"), protocols)
        write_doc(
            os.path.join(docs, "quality.md"),
            intro,
            body,
            autos + units,
            edges_at_border,
            strong,
            colour_lines,
            detail,
            fits,
            skipped,
        )
        log(f"wrote {os.path.join(docs, 'quality.md')} and quality.png")
    return 0


COLOUR_HEADING = "## Colour pictures (their own seed)"
EVERY_METHOD_HEADING = "## Every method under each protocol (report pictures)"


def write_doc(path, intro, body, autos, borders, strong, colour, detail, fits, skipped):
    doc = [
        "# Outlines found: kalvexon, OpenCV and scikit-image on synthetic pictures",
        "",
        "Written by `make quality` (bench/quality.py); do not edit by hand.",
        "",
        "Each detector runs over a grid of its own smoothing and thresholds on pictures whose true outlines",
        "are known: shapes of random grey levels (a quarter of them only 8 to 20 levels from what they cover,",
        "some textured) on smooth gradients, few large shapes, the middle or many small ones, half of the",
        "pictures unevenly lit, blurred, with noise of six strengths. Three protocols score the maps: one to",
        "one on maps as returned (a doubled line scores half; the surplus pixels of 4-connected steps count",
        "against precision), one to one on maps thinned to one-pixel lines first (the usual protocol of",
        "boundary benchmarks), and distance only (a detected pixel counts when a true one lies within 2 px,",
        "and a true one when a detected one does). ODS is the F of the one setting best for the whole set",
        "under each protocol; OIS lets each picture have its best setting. kalvexon's fixed thresholds are in",
        "absolute units (the Sobel magnitude of the blurred picture in 8-bit grey levels, as OpenCV's) when",
        "this kalvexon has them. The default mode is `kalvexon.edges(image)` with only threads=1 added (the thread",
        "count never changes the bits), scored at the map's own size. '(grid end)' marks a best setting at the end",
        "of its threshold grid.",
        "",
        "Held-out pictures: the automatic rule's constants are fitted on the fit pictures (seed "
        f"{FIT_SEED}) only; every other figure here comes from the report pictures (seed {REPORT_SEED}),",
        "which no setting or constant was chosen on. The full protocol is in the docstring of bench/quality.py.",
        "",
        *intro,
        "",
        *body,
        "![precision and recall of each method at its best smoothing; dots: ODS](quality.png)",
        "",
    ]
    if autos:
        doc += ["## Automatic thresholds and the default mode (report pictures)", "", *autos]
    if borders:
        doc += ["## Edges to the frame: the border (report pictures)", "", *borders]
    if strong:
        doc += ["## Strong marks (report pictures)", "", *strong]
    if colour:
        doc += [COLOUR_HEADING, "", *colour]
    doc += [EVERY_METHOD_HEADING, "", *detail]
    if fits:
        doc += ["## Fitting the automatic rule (fit pictures)", "", *fits]
    if skipped:
        doc += ["## Not run", "", *[f"- {s}" for s in skipped], ""]
    with open(path, "w") as f:
        f.write("\n".join(doc).rstrip("\n") + "\n")


if __name__ == "__main__":
    sys.exit(main())
