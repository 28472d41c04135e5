// Contours as text: the body of an SVG, JSON or GeoJSON file, one piece per
// chain, with numbers rounded as printf's %.3f, %.4f and %.6g round them
// (std::to_chars: the shortest correctly rounded digits).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace pipeline {

enum class ContourForm { svg, json, geojson };

/// One chain: `count` points (x and y by turns), their strengths and
/// directions.
struct ChainView {
    const double* xy = nullptr;
    const double* strength = nullptr;
    const double* direction = nullptr;
    std::size_t count = 0;
    bool closed = false;
};

/// The chains' pieces, joined:
/// - svg: `<path d="Mx yLx y x y ..."/>` and a newline each, x and y to 3
///   decimals, Z after a closed chain's last point; a chain of one point
///   repeats it (a dot), a chain of none has no piece;
/// - json: `{"closed":b,"points":[[x,y],...],"strength":[...],
///   "direction":[...]}` separated by commas; points and directions to 4
///   decimals, strengths to 6 significant digits, null for a value that is
///   not finite;
/// - geojson: a Feature with a LineString of the points and the properties
///   closed, strength and direction each, separated by commas; a closed chain
///   or one of a single point repeats its first point (and its values) at
///   its end, a chain of none has no piece.
std::string contour_body(const std::vector<ChainView>& chains, ContourForm form);

}  // namespace pipeline
