#include "pipeline/contour_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace pipeline {

namespace {

// Appends v as printf's "%.<digits>f" (fixed) or "%.<digits>g" (general).
void append(std::string& out, double v, std::chars_format format, int digits) {
    char text[64];
    const std::to_chars_result done = std::to_chars(text, text + sizeof text, v, format, digits);
    // 64 characters hold any double at these precisions.
    out.append(text, done.ec == std::errc{} ? done.ptr : text);
}

void fixed(std::string& out, double v, int digits) { append(out, v, std::chars_format::fixed, digits); }

// A JSON number: null for an infinity or a NaN (a strength where the
// pixels are not finite), which JSON has no word for.
void number(std::string& out, double v, std::chars_format format, int digits) {
    if (std::isfinite(v)) {
        append(out, v, format, digits);
    } else {
        out += "null";
    }
}

// "[v,v,...]" of n values, and the first again when `again`.
void values(std::string& out, const double* v, std::size_t n, bool again, std::chars_format format, int digits) {
    out += '[';
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        number(out, v[i], format, digits);
    }
    if (again && n > 0) {
        out += ',';
        number(out, v[0], format, digits);
    }
    out += ']';
}

// "[[x,y],...]", and the first point again when `again`.
void points(std::string& out, const double* xy, std::size_t n, bool again) {
    out += '[';
    for (std::size_t i = 0; i < n + (again && n > 0 ? 1 : 0); ++i) {
        const std::size_t k = i < n ? i : 0;
        if (i > 0) out += ',';
        out += '[';
        fixed(out, xy[2 * k], 4);
        out += ',';
        fixed(out, xy[2 * k + 1], 4);
        out += ']';
    }
    out += ']';
}

void svg_path(std::string& out, const ChainView& c) {
    if (c.count == 0) return;
    out += "<path d=\"M";
    fixed(out, c.xy[0], 3);
    out += ' ';
    fixed(out, c.xy[1], 3);
    out += 'L';
    // One point: a segment of no length, which round caps draw as a dot.
    const std::size_t last = c.count == 1 ? 1 : c.count - 1;
    for (std::size_t i = 1; i <= last; ++i) {
        const std::size_t k = c.count == 1 ? 0 : i;
        if (i > 1) out += ' ';
        fixed(out, c.xy[2 * k], 3);
        out += ' ';
        fixed(out, c.xy[2 * k + 1], 3);
    }
    if (c.closed) out += 'Z';
    out += "\"/>\n";
}

void json_chain(std::string& out, const ChainView& c) {
    out += c.closed ? "{\"closed\":true,\"points\":" : "{\"closed\":false,\"points\":";
    points(out, c.xy, c.count, false);
    out += ",\"strength\":";
    values(out, c.strength, c.count, false, std::chars_format::general, 6);
    out += ",\"direction\":";
    values(out, c.direction, c.count, false, std::chars_format::fixed, 4);
    out += '}';
}

void geojson_feature(std::string& out, const ChainView& c) {
    // A LineString has two positions or more; a closed one ends where it
    // began. The values follow the positions.
    const bool again = c.closed || c.count == 1;
    out += "{\"type\":\"Feature\",\"geometry\":{\"type\":\"LineString\",\"coordinates\":";
    points(out, c.xy, c.count, again);
    out += c.closed ? "},\"properties\":{\"closed\":true,\"strength\":"
                    : "},\"properties\":{\"closed\":false,\"strength\":";
    values(out, c.strength, c.count, again, std::chars_format::general, 6);
    out += ",\"direction\":";
    values(out, c.direction, c.count, again, std::chars_format::fixed, 4);
    out += "}}";
}

}  // namespace

std::string contour_body(const std::vector<ChainView>& chains, ContourForm form) {
    std::size_t points_in_all = 0;
    for (const ChainView& c : chains) points_in_all += c.count;
    std::string out;
    // About 20 characters a point in SVG, 50 in JSON.
    out.reserve(points_in_all * (form == ContourForm::svg ? 20 : 50) + chains.size() * 96);
    bool first = true;
    for (const ChainView& c : chains) {
        switch (form) {
            case ContourForm::svg: svg_path(out, c); break;
            case ContourForm::json:
                if (!first) out += ',';
                json_chain(out, c);
                first = false;
                break;
            case ContourForm::geojson:
                if (c.count == 0) break;
                if (!first) out += ',';
                geojson_feature(out, c);
                first = false;
                break;
        }
    }
    return out;
}

}  // namespace pipeline
