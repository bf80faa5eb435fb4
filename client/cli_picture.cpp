// corvane render's picture: the cells as an in-memory GDAL dataset, resampled with
// GDALTranslate, coloured and shaded with GDALDEMProcessing, written by the PNG driver.
#include "client/cli_picture.h"

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <gdal_utils.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>

#include "client/geotiff_file.h"

namespace vantrel {
namespace cli {
namespace {

// Missing cells inside the pipeline: GDAL's DEM processing matches nodata exactly.
constexpr double kNoData = -FLT_MAX;

// An owned dataset handle.
struct Dataset {
  GDALDatasetH h = nullptr;
  Dataset() = default;
  explicit Dataset(GDALDatasetH handle) : h(handle) {}
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;
  Dataset(Dataset&& other) noexcept : h(other.h) { other.h = nullptr; }
  Dataset& operator=(Dataset&& other) noexcept {
    std::swap(h, other.h);
    return *this;
  }
  ~Dataset() {
    if (h != nullptr) GDALClose(h);
  }
};

// Argument list for GDAL's utility functions.
struct Args {
  char** list = nullptr;
  Args& operator<<(const std::string& arg) {
    list = CSLAddString(list, arg.c_str());
    return *this;
  }
  ~Args() { CSLDestroy(list); }
};

std::string Failure(const std::string& what) {
  const std::string why = CPLGetLastErrorMsg();
  return what + (why.empty() ? "" : ": " + why);
}

Dataset FloatDataset(const Cells& cells, std::string* error) {
  GDALDriverH mem = GDALGetDriverByName("MEM");
  Dataset d(mem ? GDALCreate(mem, "", cells.cols, cells.rows, 1, GDT_Float32, nullptr) : nullptr);
  if (d.h == nullptr) {
    *error = Failure("cannot hold the cells in memory");
    return d;
  }
  GDALSetGeoTransform(d.h, const_cast<double*>(cells.transform));
  GDALRasterBandH band = GDALGetRasterBand(d.h, 1);
  GDALSetRasterNoDataValue(band, kNoData);
  std::vector<float> values = cells.values;
  for (float& v : values) {
    if (std::isnan(v)) v = static_cast<float>(kNoData);
  }
  if (GDALRasterIO(band, GF_Write, 0, 0, cells.cols, cells.rows, values.data(), cells.cols,
                   cells.rows, GDT_Float32, 0, 0) != CE_None) {
    *error = Failure("cannot hold the cells in memory");
    return Dataset();
  }
  return d;
}

// The output size: as asked, the missing side from the cells' aspect, or the cells' own.
void OutputSize(const Cells& cells, const PictureOptions& o, int32_t* width, int32_t* height) {
  *width = o.width;
  *height = o.height;
  if (*width <= 0 && *height <= 0) {
    *width = cells.cols;
    *height = cells.rows;
  } else if (*width <= 0) {
    *width = std::max<int32_t>(1, std::lround(static_cast<double>(*height) * cells.cols / cells.rows));
  } else if (*height <= 0) {
    *height = std::max<int32_t>(1, std::lround(static_cast<double>(*width) * cells.rows / cells.cols));
  }
}

// True when the picture has fewer pixels than there are cells.
bool Shrinking(const Cells& cells, int32_t width, int32_t height) {
  return static_cast<int64_t>(width) * height < static_cast<int64_t>(cells.cols) * cells.rows;
}

Dataset Resampled(GDALDatasetH source, const char* method, int32_t width, int32_t height,
                  std::string* error) {
  Args args;
  args << "-of" << "MEM" << "-outsize" << std::to_string(width) << std::to_string(height)
       << "-r" << method;
  GDALTranslateOptions* options = GDALTranslateOptionsNew(args.list, nullptr);
  Dataset out(GDALTranslate("", source, options, nullptr));
  GDALTranslateOptionsFree(options);
  if (out.h == nullptr) *error = Failure("cannot resample the cells");
  return out;
}

Dataset Dem(GDALDatasetH source, const char* processing, const std::string& colour_file,
            Args* args, std::string* error) {
  GDALDEMProcessingOptions* options = GDALDEMProcessingOptionsNew(args->list, nullptr);
  CPLErrorReset();
  CPLPushErrorHandler(CPLQuietErrorHandler);  // a failure is reported once, below
  Dataset out(GDALDEMProcessing("", source, processing,
                                colour_file.empty() ? nullptr : colour_file.c_str(), options,
                                nullptr));
  CPLPopErrorHandler();
  GDALDEMProcessingOptionsFree(options);
  if (out.h == nullptr || CPLGetLastErrorType() >= CE_Failure) {
    *error = Failure(std::string("GDAL's ") + processing + " failed");
    return Dataset();
  }
  return out;
}

// The colour file's path: the user's own, or the text written into GDAL's memory files.
struct ColourFile {
  std::string path;
  bool temporary = false;
  explicit ColourFile(const std::string& spec) {
    if (!spec.empty() && spec[0] == '@') {
      path = spec.substr(1);
      return;
    }
    path = "/vsimem/corvane_render_colours.txt";
    temporary = true;
    VSILFILE* file = VSIFOpenL(path.c_str(), "wb");
    VSIFWriteL(spec.data(), 1, spec.size(), file);
    VSIFCloseL(file);
  }
  ~ColourFile() {
    if (temporary) VSIUnlink(path.c_str());
  }
};

// Pixels that show a missing cell, when the picture enlarges the cells smoothly: bilinear
// enlarging would paint over a lone missing cell from its neighbours, the nearest cell says where
// the picture must stay transparent. Empty when no such mask is needed.
bool MissingMask(GDALDatasetH source, const Cells& cells, const PictureOptions& o, int32_t width,
                 int32_t height, std::vector<uint8_t>* missing, std::string* error) {
  if (o.nearest || (width == cells.cols && height == cells.rows) ||
      Shrinking(cells, width, height)) {
    return true;
  }
  Dataset nearest = Resampled(source, "nearest", width, height, error);
  if (nearest.h == nullptr) return false;
  const std::size_t n = static_cast<std::size_t>(width) * height;
  std::vector<float> values(n);
  if (GDALRasterIO(GDALGetRasterBand(nearest.h, 1), GF_Read, 0, 0, width, height, values.data(),
                   width, height, GDT_Float32, 0, 0) != CE_None) {
    *error = Failure("cannot resample the cells");
    return false;
  }
  missing->resize(n);
  for (std::size_t i = 0; i < n; ++i) (*missing)[i] = values[i] == static_cast<float>(kNoData);
  return true;
}

// Reads `bands` byte bands of `image` into `*pixels`, band after band.
bool ReadBytes(GDALDatasetH image, int bands, int32_t width, int32_t height,
               std::vector<uint8_t>* pixels, const char* what, std::string* error) {
  const std::size_t n = static_cast<std::size_t>(width) * height;
  pixels->resize(bands * n);
  for (int b = 0; b < bands; ++b) {
    if (GDALRasterIO(GDALGetRasterBand(image, b + 1), GF_Read, 0, 0, width, height,
                     &(*pixels)[b * n], width, height, GDT_Byte, 0, 0) != CE_None) {
      *error = Failure(what);
      return false;
    }
  }
  return true;
}

// The colour relief of `source` as RGBA bands, one after the other.
bool Colour(GDALDatasetH source, const PictureOptions& o, int32_t width, int32_t height,
            std::vector<uint8_t>* rgba, std::string* error) {
  ColourFile colours(o.colour_file);
  Args relief_args;
  relief_args << "-of" << "MEM" << "-alpha";
  // Classes take the colour of their entry. GDAL 3.6's exact matching finds only the first
  // entry of a file; the nearest entry is the same colour for every value the file lists.
  if (o.classes) relief_args << "-nearest_color_entry";
  Dataset image = Dem(source, "color-relief", colours.path, &relief_args, error);
  if (image.h == nullptr) return false;
  return ReadBytes(image.h, 4, width, height, rgba, "cannot read the coloured image", error);
}

// Colours darkened by the relief, lit from the north-west at 45 degrees; a quarter of the light
// stays so that shadows keep their colour.
bool Shade(GDALDatasetH source, const PictureOptions& o, int32_t width, int32_t height,
           std::vector<uint8_t>* rgba, std::string* error) {
  Args shade_args;
  char scale[32];
  std::snprintf(scale, sizeof scale, "%.17g", o.scale);
  shade_args << "-of" << "MEM" << "-compute_edges" << "-s" << scale;
  Dataset shade = Dem(source, "hillshade", "", &shade_args, error);
  if (shade.h == nullptr) return false;
  std::vector<uint8_t> light;
  if (!ReadBytes(shade.h, 1, width, height, &light, "cannot read the hillshade", error)) {
    return false;
  }
  const std::size_t n = light.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (light[i] == 0) continue;  // no shade there (GDAL's nodata): the colour as it is
    const double f = 0.25 + 0.75 * (light[i] - 1) / 254.0;
    for (int b = 0; b < 3; ++b) {
      (*rgba)[b * n + i] = static_cast<uint8_t>(std::lround((*rgba)[b * n + i] * f));
    }
  }
  return true;
}

// Pixels of missing cells transparent, and every transparent pixel black.
void ClearTransparent(const std::vector<uint8_t>& missing, std::vector<uint8_t>* rgba) {
  const std::size_t n = rgba->size() / 4;
  uint8_t* p = rgba->data();
  for (std::size_t i = 0; i < n; ++i) {
    if (!missing.empty() && missing[i]) p[3 * n + i] = 0;
    if (p[3 * n + i] == 0) p[i] = p[n + i] = p[2 * n + i] = 0;  // clean transparency
  }
}

// The RGBA bands written as a PNG.
bool WritePng(const std::string& path, int32_t width, int32_t height,
              const std::vector<uint8_t>& rgba, std::string* error) {
  const std::size_t n = static_cast<std::size_t>(width) * height;
  GDALDriverH mem = GDALGetDriverByName("MEM");
  GDALDriverH png = GDALGetDriverByName("PNG");
  if (mem == nullptr || png == nullptr) return *error = "GDAL lacks the MEM or PNG driver", false;
  Dataset out(GDALCreate(mem, "", width, height, 4, GDT_Byte, nullptr));
  const GDALColorInterp roles[4] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
  for (int b = 0; b < 4; ++b) {
    GDALRasterBandH band = GDALGetRasterBand(out.h, b + 1);
    GDALSetRasterColorInterpretation(band, roles[b]);
    if (GDALRasterIO(band, GF_Write, 0, 0, width, height, const_cast<uint8_t*>(&rgba[b * n]),
                     width, height, GDT_Byte, 0, 0) != CE_None) {
      *error = Failure("cannot make the image");
      return false;
    }
  }
  CPLErrorReset();
  CPLPushErrorHandler(CPLQuietErrorHandler);
  Dataset written(GDALCreateCopy(png, path.c_str(), out.h, FALSE, nullptr, nullptr, nullptr));
  CPLPopErrorHandler();
  if (written.h == nullptr) {
    *error = Failure("cannot write " + path);
    return false;
  }
  return true;
}

}  // namespace

bool WritePicture(const std::string& path, const Cells& cells, const PictureOptions& o,
                  int32_t* width, int32_t* height, std::string* error) {
  RegisterGdalOnce();
  CPLErrorReset();
  Dataset source = FloatDataset(cells, error);
  if (source.h == nullptr) return false;
  OutputSize(cells, o, width, height);
  std::vector<uint8_t> missing;
  if (!MissingMask(source.h, cells, o, *width, *height, &missing, error)) return false;
  if (*width != cells.cols || *height != cells.rows) {
    const char* method = o.nearest ? "nearest" : Shrinking(cells, *width, *height) ? "average"
                                                                                   : "bilinear";
    source = Resampled(source.h, method, *width, *height, error);
    if (source.h == nullptr) return false;
  }
  std::vector<uint8_t> rgba;
  if (!Colour(source.h, o, *width, *height, &rgba, error)) return false;
  if (o.hillshade && !Shade(source.h, o, *width, *height, &rgba, error)) return false;
  ClearTransparent(missing, &rgba);
  return WritePng(path, *width, *height, rgba, error);
}

}  // namespace cli
}  // namespace vantrel
