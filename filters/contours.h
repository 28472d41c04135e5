// Edges as ordered chains of points placed between the pixel centres.
//
// The road's one-pixel-wide map says which pixels hold an edge; each of them
// gives one point. Along the line of the pixel's gradient direction code (the
// line suppression compared it on: a row, a column or a diagonal), the
// gradient magnitude of the pixel and of its two neighbours on the line
// fixes the point where the magnitude peaks: a parabola through their
// logarithms, which is exact for a Gaussian profile, the shape a blurred
// step's gradient nearly has; along a row or a column mixed with a parabola
// through the magnitudes themselves, which is exact for an edge lying square
// across the line (see peak_of). The point lies on that line, where the
// edge crosses it.
//
// Linking. Each point links forward to at most one neighbouring point and
// back to at most one: the nearest of its eight neighbour pixels' points
// whose gradient points the same way (a positive dot product) and that lies
// ahead of it (behind it) along the edge, the direction that keeps the
// brighter side on the left of a walk in image coordinates (x to the right,
// y down). A point claimed from two sides keeps the nearer; so every point
// lies on exactly one chain, a chain never turns back on itself, and at a
// junction one branch goes on while the others end. A chain whose links
// come back to its first point is closed. Knobs are left out: open chains
// of one or two points each of which lies beside a point of another chain
// (a pixel at a sharp turn that links to neither side, a stub at a
// junction), which would be spurs of the outline.
//
// Curvature. The gradient magnitude of a blurred curved edge peaks inside
// the curve, by about s^2 / (2 R) for a radius R, where s^2 is the variance
// the blur, the pixels and the Sobel step spread an edge over. With
// `refine`, each point then moves out by that much, its curvature taken
// from the circle through itself and the points kCurvatureSpan before and
// after it on its chain, or from the circle through one of those and the
// points that span before and after it where that curves less: near a
// corner, one of them lies on the straight side alone.
//
// Gaps. Where the map's line breaks at a sharp corner, a chain's last point
// goes on to the nearest first point of a chain within two pixels ahead of
// it whose edge does not run the opposite way: the two sides of the corner
// become one chain, and a broken outline closes.
//
// Order. Chains start at the raster-first point that has no link back, or,
// closed, at their raster-first point; they come in the raster order of
// their first points. The whole result depends on nothing but the pixels
// and the options: the same for every thread count and instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filters/road.h"

namespace filters {

/// Points before and after a point from which its curvature is measured.
inline constexpr int kCurvatureSpan = 5;

/// Contours, all points of every chain in one run of arrays: chain k is
/// points first[k] .. first[k + 1] - 1.
struct Contours {
    /// x (the column) and y (the row) of each point, in the coordinates of
    /// the road's input, pixel centres at integers.
    std::vector<double> xy;
    /// The gradient magnitude where the point lies, in the thresholds' units.
    std::vector<double> strength;
    /// The gradient direction in radians, atan2(gy, gx), from dark to bright.
    std::vector<double> direction;
    std::vector<std::size_t> first;  // chains + 1 entries
    std::vector<std::uint8_t> closed;
    Thresholds used;

    std::size_t count() const { return closed.size(); }
};

/// The contours of `source` under `options`, whose `thin` is taken as true
/// (a chain needs one-pixel lines). `refine` false leaves out the curvature
/// correction and fits a parabola to the magnitudes themselves: the common
/// method, for comparison. Inside `region`, unless null, as edges finds
/// them there. Throws as edges does.
Contours contours(const PixelSource& source, const RoadOptions& options, bool refine = true,
                  const Region* region = nullptr);

}  // namespace filters
