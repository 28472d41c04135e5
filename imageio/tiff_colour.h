// The colour TIFF files of 64-bit floats that OpenCV's reader refuses.
#pragma once

#include <string>

#include <opencv2/core.hpp>

namespace imageio {

/// The pixels of a TIFF of 3 or 4 channels of 64-bit floats, as OpenCV
/// reads a float32 one unchanged: CV_64FC3 or CV_64FC4, blue, green, red
/// (and alpha). `taken` says whether the file is such a TIFF; it is then
/// read here (empty when its data cannot be read) and otherwise left to
/// OpenCV (empty, untaken).
cv::Mat read_double_colour_tiff(const std::string& path, bool& taken);

}  // namespace imageio
