#pragma once
// The picture `corvane render` draws, made with GDAL's DEM processing: a colour relief of the
// cells (a ramp stretched between two values, a user's colour file, or exact class colours),
// optionally shaded by a hillshade, resampled to an output size, written as an RGBA PNG in which
// missing cells are transparent.

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {
namespace cli {

// A rectangle of float cells, row 0 northmost, NaN for missing cells, with its geotransform.
struct Cells {
  int32_t rows = 0;
  int32_t cols = 0;
  double transform[6] = {0, 1, 0, 0, 0, -1};
  std::vector<float> values;
};

struct PictureOptions {
  std::string colour_file;  // gdaldem's colour-file text, or "@path" for a user's file
  bool classes = false;     // each value takes the colour of its entry (else interpolated)
  bool hillshade = false;
  double scale = 1;          // hillshade: ratio of ground units to elevation units
  int32_t width = 0;         // output size; 0: from the other, or the cells'
  int32_t height = 0;
  bool nearest = false;      // resample by nearest cell (classes), else by average / bilinear
};

// Writes the picture of `cells` to `path`. False with `*error` set on failure. The image's
// size goes to `*width` and `*height`.
bool WritePicture(const std::string& path, const Cells& cells, const PictureOptions& options,
                  int32_t* width, int32_t* height, std::string* error);

}  // namespace cli
}  // namespace vantrel
