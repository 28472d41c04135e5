// The edge tuner's rules, below its window: the settings the trackbars set
// (the thresholds automatic until low or high is moved, low kept at or below
// high), the road run for each change and the settings it goes back to when
// the road refuses one, the mask painted with the mouse, and what `s`
// saves. The window (bindings/native_display.cpp) hands it the trackbars'
// positions, the mouse events and the keys, and shows what it gives back;
// a test drives it the same way without a display.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filters/road.h"
#include "imageio/mouse.h"
#include "tensor/pixels.h"

namespace pipeline {

/// The positions of the tuner's four trackbars: low and high (0 to
/// Tuner::max_threshold), the blur passes (1 to Tuner::blur_limit()) and
/// thin (0 or 1).
struct Trackbars {
    int low = 0;
    int high = 0;
    int blur = 1;
    int thin = 0;

    bool operator==(const Trackbars& o) const {
        return low == o.low && high == o.high && blur == o.blur && thin == o.thin;
    }
    bool operator!=(const Trackbars& o) const { return !(*this == o); }
};

/// The settings of a map. The tuner starts at the command line's defaults:
/// automatic thresholds, one blur pass, thin.
struct TuneSettings {
    /// The road chooses the thresholds, as edges does without --low and
    /// --high; low and high are then the ones it chose, rounded to the
    /// whole numbers the trackbars show.
    bool automatic = true;
    int low = 0;
    int high = 0;
    int blur = 1;
    bool thin = true;

    /// The same map: automatic thresholds are the road's, whatever the
    /// trackbars show of them.
    bool same_map(const TuneSettings& o) const {
        return automatic == o.automatic && blur == o.blur && thin == o.thin &&
               (automatic || (low == o.low && high == o.high));
    }
};

/// Where the mask the road looks through came from.
enum class MaskFrom { none, loaded, painted };

/// What one turn of the window's loop brought.
struct Turn {
    /// `q` or Esc: the window is to close.
    bool quit = false;
    /// A new map is shown: shown() has its settings, road_seconds() its time.
    bool updated = false;
    /// picture() changed: a new map, or the mask painted over the map shown.
    bool repaint = false;
    /// `s` was pressed and the map shown written, unless `error` holds why
    /// not: the writer's reason, without its routine's name ("cannot write
    /// 'PATH': REASON"), or the message of another failure.
    bool saved = false;
    std::string error;
};

/// The edge tuner of one image: its settings, the map of the settings shown
/// and the mask it is found inside, loaded or painted.
class Tuner {
public:
    static constexpr int max_threshold = 255;
    /// The blur trackbar's last pass, or fewer where the image takes fewer.
    static constexpr int max_blur = 8;
    /// The grey the picture shows outside the mask, where no edge is found.
    static constexpr std::uint8_t outside_grey = 48;
    /// The brush paints discs of a fortieth of the image's smaller side,
    /// and at least this radius.
    static constexpr int least_brush = 2;

    /// Starts at the command line's defaults inside `mask` (copied; null:
    /// the whole image) and makes that map. `source` (rows and columns
    /// set) stays the caller's and must outlive the tuner; `output` and
    /// `mask_output` are where `s` writes the map and a painted mask.
    /// Throws std::invalid_argument: "tune: ..." for an image too small for
    /// one blur pass, and the road's own refusal of a mask ("edges: the
    /// mask is R x C but the image is R x C").
    Tuner(const tensor::PixelSource& source, const filters::Region* mask, std::string output, std::string mask_output);

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    /// The blur trackbar's last position.
    int blur_limit() const { return blur_limit_; }

    /// What the window shows first: the map the constructor made.
    static Turn opening();

    /// One turn of the window's loop: the key pressed in it (-1 for none),
    /// the mouse events since the last turn and the trackbars' positions
    /// now. In this order: `m` turns painting on or off, so that a stroke
    /// begun in the same wait paints; the strokes paint the mask; `q` or Esc
    /// quits; `c` clears the mask; the map is brought up to the trackbars
    /// and the mask, or the trackbars go back to the map shown where the
    /// road refuses their settings; `s` saves the map shown and a painted
    /// mask. Throws what the writers throw besides imageio::WriteError and
    /// std::runtime_error, which `s` reports in the turn.
    Turn turn(int key, const std::vector<imageio::MouseEvent>& mouse, const Trackbars& now);
    /// A turn of trackbar moves alone.
    Turn move(const Trackbars& now) { return turn(-1, {}, now); }
    /// A turn of one key alone.
    Turn press(int key) { return turn(key, {}, trackbars_); }
    /// A turn of mouse events alone.
    Turn drag(const std::vector<imageio::MouseEvent>& mouse) { return turn(-1, mouse, trackbars_); }

    /// Where the trackbars belong: the settings of the map shown, with the
    /// thresholds the road chose while they are automatic.
    const Trackbars& trackbars() const { return trackbars_; }
    /// The settings of the map shown.
    const TuneSettings& shown() const { return shown_; }
    /// rows x cols bytes: the map shown at its place in the image (the
    /// border the road trims black), and outside_grey outside the mask
    /// where the map has no edge.
    const std::vector<std::uint8_t>& picture() const;
    /// The line under the picture: the settings shown, the time of the last
    /// update and the keys, or what the last key or refusal brought.
    std::string status() const;
    /// Records the time of the last update, the road's and the window's
    /// showing of it, for the status line.
    void took(double seconds);
    /// Seconds the road took for the map shown.
    double road_seconds() const { return road_seconds_; }

    MaskFrom mask_from() const { return from_; }
    /// rows x cols bytes, 1 inside and 0 outside; empty for no mask.
    const std::vector<std::uint8_t>& mask() const { return mask_; }
    bool painting() const { return painting_; }

    /// The map shown without the border the road trims, (rows - 2 margin)
    /// x (cols - 2 margin) bytes of 0 and 255: what `s` writes, and what
    /// edges writes with --no-pad.
    std::vector<std::uint8_t> map() const;
    int map_rows() const { return rows_ - 2 * canvases_[front_].margin; }
    int map_cols() const { return cols_ - 2 * canvases_[front_].margin; }

    /// Writes a painted mask that changed since it was last written, 255
    /// inside and 0 outside, to the mask's file: `s` does, and the window's
    /// closing, so that the command printed then names the mask shown.
    void save_mask();

private:
    /// The image's size in bytes, the map at `margin` from each border.
    struct Canvas {
        std::vector<std::uint8_t> bytes;
        int margin = -1;
    };

    /// The trackbars read, low kept at or below high (the one not moved
    /// follows the one that was); moving either makes the thresholds given.
    void want(const Trackbars& now);
    void toggle_painting() { painting_ = !painting_; }
    /// Returns true when the mask changed.
    bool paint(const std::vector<imageio::MouseEvent>& mouse);
    void clear_mask();
    /// The map of the wanted settings, when they or the mask changed;
    /// returns true when a new map is shown.
    bool refresh();
    /// Runs the road with `s` inside `region` into the canvas not shown and
    /// shows it; throws what the road throws, the map shown kept.
    void update(const TuneSettings& s, const filters::Region* region);
    void compose();
    void save_map() const;
    /// The brush's disc at (row, col): inside, or outside with `erase`.
    void stamp(int row, int col, bool erase);
    /// Discs along the segment between two points, so that a quick drag
    /// leaves no gaps.
    void stroke(int r0, int c0, int r1, int c1, bool erase);

    tensor::PixelSource source_;
    int rows_;
    int cols_;
    int blur_limit_;
    int brush_;
    std::string output_;
    std::string mask_output_;
    std::vector<std::uint8_t> mask_;
    MaskFrom from_ = MaskFrom::none;
    bool unsaved_ = false;  // painted since last written
    bool stale_ = false;    // the map shown is of another mask
    bool painting_ = false;
    int last_row_ = 0;
    int last_col_ = 0;
    Canvas canvases_[2];
    int front_ = 0;  // the one shown
    std::vector<std::uint8_t> composed_;
    TuneSettings shown_;
    TuneSettings wanted_;
    Trackbars trackbars_;
    double road_seconds_ = 0.0;
    std::string timing_;
    std::string note_;
};

}  // namespace pipeline
