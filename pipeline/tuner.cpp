// The edge tuner's rules: what each turn of its window's loop does to the
// settings, the mask and the map shown.
#include "pipeline/tuner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "filters/settings.h"
#include "imageio/encode.h"
#include "imageio/replace.h"
#include "tensor/refusal.h"

namespace pipeline {

namespace {

const char keys[] = "s: save, m: paint mask, q: quit";
const char paint_keys[] = "painting: drag inside, Shift+drag outside, c: clear, m: done";

/// "low 20  high 60  blur 1  thin 0"; automatic thresholds are marked.
std::string describe(const TuneSettings& s) {
    return "low " + std::to_string(s.low) + "  high " + std::to_string(s.high) + (s.automatic ? " (automatic)" : "") +
           "  blur " + std::to_string(s.blur) + "  thin " + std::to_string(s.thin ? 1 : 0);
}

std::string milliseconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f ms", seconds * 1000.0);
    return text;
}

/// A threshold the road chose as a trackbar shows it: a whole number of
/// the 0..255 scale, rounded half up.
int whole_threshold(float v) {
    if (!(v >= 0.0f)) return 0;
    return static_cast<int>(std::min(std::lround(v), static_cast<long>(Tuner::max_threshold)));
}

Trackbars positions(const TuneSettings& s) { return Trackbars{s.low, s.high, s.blur, s.thin ? 1 : 0}; }

bool is_key(int key, char lower) { return key == lower || key == lower - 'a' + 'A'; }

}  // namespace

Tuner::Tuner(const tensor::PixelSource& source, const filters::Region* mask, std::string output,
             std::string mask_output)
    : source_(source),
      rows_(source.rows),
      cols_(source.cols),
      blur_limit_(0),
      brush_(least_brush),
      output_(std::move(output)),
      mask_output_(std::move(mask_output)),
      note_(keys) {
    // The first map is made with one pass; the trackbar offers the passes
    // the image takes.
    filters::check_extent("tune", rows_, cols_, 1, 0.0);
    blur_limit_ = static_cast<int>(std::min<long long>(max_blur, filters::largest_blur(rows_, cols_)));
    brush_ = std::max(least_brush, std::min(rows_, cols_) / 40);
    for (Canvas& c : canvases_) c.bytes.assign(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_), 0);
    // The road checks the mask against the image, in its own words.
    update(TuneSettings{}, mask);
    if (mask != nullptr) {
        mask_.resize(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_));
        for (int i = 0; i < rows_; ++i)
            for (int j = 0; j < cols_; ++j)
                mask_[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols_) + j] =
                    mask->data[i * mask->row_stride + j * mask->col_stride] != 0 ? 1 : 0;
        from_ = MaskFrom::loaded;
    }
    compose();
}

Turn Tuner::opening() {
    Turn t;
    t.updated = true;
    t.repaint = true;
    return t;
}

Turn Tuner::turn(int key, const std::vector<imageio::MouseEvent>& mouse, const Trackbars& now) {
    Turn t;
    want(now);
    if (is_key(key, 'm')) toggle_painting();
    // A stroke shows at once; its map comes with the refresh below.
    if (paint(mouse)) t.repaint = true;
    if (is_key(key, 'c') && from_ != MaskFrom::none) {
        clear_mask();
        t.repaint = true;
    }
    // Before `q` too: the command printed on closing is of the map shown
    // last, and names the mask painted last.
    if (refresh()) {
        t.updated = true;
        t.repaint = true;
    }
    if (is_key(key, 'q') || key == 27) {
        t.quit = true;
        return t;
    }
    if (is_key(key, 's')) {
        t.saved = true;
        try {
            save_map();
            save_mask();
            note_ = "saved " + output_;
        } catch (const imageio::WriteError& e) {
            // The status line has room for the system's reason; the turn's
            // error has the writer's.
            t.error = e.reason();
            note_ = "not saved: " + std::generic_category().message(e.error());
        } catch (const tensor::Failure& e) {
            t.error = e.reason();
            note_ = "not saved: " + std::string(e.what());
        } catch (const std::runtime_error& e) {
            t.error = e.what();
            note_ = "not saved: " + t.error;
        }
    }
    return t;
}

const std::vector<std::uint8_t>& Tuner::picture() const { return mask_.empty() ? canvases_[front_].bytes : composed_; }

std::string Tuner::status() const {
    const char* mask = from_ == MaskFrom::none ? "" : "  mask";
    return describe(shown_) + mask + "  |  " + timing_ + "  |  " + (painting_ && note_ == keys ? paint_keys : note_);
}

void Tuner::took(double seconds) { timing_ = "update " + milliseconds(seconds); }

void Tuner::want(const Trackbars& now) {
    Trackbars t = now;
    if (t.low > t.high) {
        if (t.low != trackbars_.low) {
            t.high = t.low;
        } else {
            t.low = t.high;
        }
    }
    if (t.low != trackbars_.low || t.high != trackbars_.high) {
        wanted_.automatic = false;
        wanted_.low = t.low;
        wanted_.high = t.high;
    }
    wanted_.blur = t.blur;
    wanted_.thin = t.thin != 0;
    trackbars_ = t;
}

bool Tuner::paint(const std::vector<imageio::MouseEvent>& mouse) {
    bool changed = false;
    for (const imageio::MouseEvent& e : mouse) {
        if (!painting_) continue;
        if (e.kind == imageio::MouseEvent::Kind::press) {
            if (from_ == MaskFrom::none) {
                // A first stroke of the inside starts from nothing inside;
                // one of the outside, from everything.
                mask_.assign(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_),
                             e.shift ? std::uint8_t{1} : std::uint8_t{0});
            }
            from_ = MaskFrom::painted;
            unsaved_ = true;
            stamp(e.row, e.col, e.shift);
            changed = true;
        } else if (from_ == MaskFrom::painted) {
            stroke(last_row_, last_col_, e.row, e.col, e.shift);
            changed = true;
        } else {
            continue;
        }
        last_row_ = e.row;
        last_col_ = e.col;
    }
    if (changed) {
        stale_ = true;
        compose();
    }
    return changed;
}

void Tuner::clear_mask() {
    mask_.clear();
    from_ = MaskFrom::none;
    unsaved_ = false;
    stale_ = true;
}

bool Tuner::refresh() {
    if (wanted_.same_map(shown_) && !stale_) return false;
    const filters::Region region{mask_.data(), rows_, cols_, cols_, 1};
    try {
        update(wanted_, mask_.empty() ? nullptr : &region);
    } catch (const std::invalid_argument& e) {
        // Settings the road does not take: the map and the trackbars stay
        // as they were.
        wanted_ = shown_;
        trackbars_ = positions(shown_);
        note_ = std::string("not available: ") + e.what();
        return false;
    }
    note_ = keys;
    compose();
    return true;
}

void Tuner::update(const TuneSettings& s, const filters::Region* region) {
    filters::RoadOptions options;
    options.times = s.blur;
    options.thin = s.thin;
    options.automatic = s.automatic;
    if (!s.automatic) {
        options.low = static_cast<float>(s.low);
        options.high = static_cast<float>(s.high);
    }
    options.threads = 0;
    // The road's own checks, before its map is placed on the canvas: a
    // margin beyond the image would place it outside.
    filters::check_options("edges", options);
    filters::check_extent("edges", rows_, cols_, options);
    const int margin = filters::road_margin(options);
    // The map sits at its place in the image, so that a scene point stays
    // where it is on the screen whatever the blur; the border it leaves is
    // black.
    Canvas& back = canvases_[1 - front_];
    if (margin != back.margin) {
        std::fill(back.bytes.begin(), back.bytes.end(), std::uint8_t{0});
        back.margin = margin;
    }
    filters::EdgeSink sink;
    sink.bytes = back.bytes.data() + static_cast<std::size_t>(margin) * static_cast<std::size_t>(cols_) + margin;
    sink.row_stride = cols_;
    const auto start = std::chrono::steady_clock::now();
    filters::Thresholds used;
    try {
        used = filters::edges(source_, options, sink, region);
    } catch (...) {
        back.margin = -1;  // it may hold part of a map
        throw;
    }
    road_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    front_ = 1 - front_;
    shown_ = s;
    if (s.automatic) {
        shown_.low = whole_threshold(used.low);
        shown_.high = std::max(shown_.low, whole_threshold(used.high));
    }
    wanted_ = shown_;
    trackbars_ = positions(shown_);
    stale_ = false;
}

void Tuner::compose() {
    if (mask_.empty()) return;  // the picture is the canvas itself
    const Canvas& canvas = canvases_[front_];
    composed_.resize(canvas.bytes.size());
    for (std::size_t k = 0; k < composed_.size(); ++k)
        composed_[k] = canvas.bytes[k] != 0 ? canvas.bytes[k] : mask_[k] != 0 ? 0 : outside_grey;
}

std::vector<std::uint8_t> Tuner::map() const {
    const Canvas& front = canvases_[front_];
    const int margin = front.margin;
    const int map_rows = rows_ - 2 * margin;
    const int map_cols = cols_ - 2 * margin;
    std::vector<std::uint8_t> map(static_cast<std::size_t>(map_rows) * static_cast<std::size_t>(map_cols));
    for (int i = 0; i < map_rows; ++i) {
        const std::uint8_t* row = front.bytes.data() + static_cast<std::size_t>(i + margin) * cols_ + margin;
        std::copy(row, row + map_cols, map.begin() + static_cast<std::ptrdiff_t>(i) * map_cols);
    }
    return map;
}

void Tuner::save_map() const {
    const std::vector<std::uint8_t> bytes = map();
    imageio::write_gray_bytes(bytes.data(), map_rows(), map_cols(), output_, true);
}

void Tuner::save_mask() {
    if (from_ != MaskFrom::painted || !unsaved_) return;
    std::vector<std::uint8_t> bytes(mask_.size());
    for (std::size_t k = 0; k < mask_.size(); ++k) bytes[k] = mask_[k] != 0 ? 255 : 0;
    imageio::write_gray_bytes(bytes.data(), rows_, cols_, mask_output_);
    unsaved_ = false;
}

void Tuner::stamp(int row, int col, bool erase) {
    const int r = brush_;
    for (int i = std::max(0, row - r); i <= std::min(rows_ - 1, row + r); ++i)
        for (int j = std::max(0, col - r); j <= std::min(cols_ - 1, col + r); ++j)
            if ((i - row) * (i - row) + (j - col) * (j - col) <= r * r)
                mask_[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols_) + j] = erase ? 0 : 1;
}

void Tuner::stroke(int r0, int c0, int r1, int c1, bool erase) {
    // A disc at every row or column step of the segment.
    const int steps = std::max({1, std::abs(r1 - r0), std::abs(c1 - c0)});
    for (int k = 1; k <= steps; ++k) stamp(r0 + (r1 - r0) * k / steps, c0 + (c1 - c0) * k / steps, erase);
}

}  // namespace pipeline
