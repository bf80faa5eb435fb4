#include "gridio/row_io.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gridio/tile_read.h"
#include "protocol/cell_values.h"
#include "protocol/typed_cells.h"
#include "protocol/vector_clones.h"

namespace corvane_gridio {

int FloatToIntCell(float v) { return vantrel::FloatAsInt(v, MissingFloat(), kMissingInt); }

float IntToFloatCell(int v) { return vantrel::IntAsFloat(v, kMissingInt, MissingFloat()); }

namespace {

using vantrel::CellType;

// The cell type of the layer's class (the type its cells are read and written in).
CellType LayerType(const Layer& layer) { return vantrel::CellTypeOf(layer.cell_type); }

// A shift that is a whole number of cells within this fraction counts as aligned.
constexpr double kAlignTolerance = 1e-6;
// Cell sizes that differ by less than this fraction count as equal.
constexpr double kSizeTolerance = 1e-9;
// Nudges a centre that lies on a cell edge consistently into the east / south cell.
constexpr double kEdgeNudge = 1e-9;

GDALDataType ClassType(const Layer& layer) {
  return LayerType(layer) == CellType::kInt ? GDT_Int32 : GDT_Float32;
}

bool NearWhole(double v, long long* whole) {
  const double r = std::round(v);
  if (std::fabs(v - r) > kAlignTolerance || std::fabs(r) > 4e18) return false;
  *whole = static_cast<long long>(r);
  return true;
}

void BuildMapping(Layer* layer, const Window& w) {
  const double gx = layer->geo[1], gy = -layer->geo[5];
  layer->mapped = true;
  layer->window_generation = w.generation;
  layer->cached_row = -1;
  layer->col_map.clear();
  layer->aligned = std::fabs(w.cell_size - gx) <= kSizeTolerance * gx &&
                   std::fabs(w.cell_size - gy) <= kSizeTolerance * gy &&
                   NearWhole((w.box[0] - layer->geo[0]) / gx, &layer->col_offset) &&
                   NearWhole((layer->geo[3] - w.box[3]) / gy, &layer->row_offset);
  if (layer->aligned) return;
  layer->col_map.assign(static_cast<std::size_t>(w.cols), -1);
  layer->src_col_min = INT_MAX;
  layer->src_col_max = -1;
  for (int c = 0; c < w.cols; ++c) {
    const double x = w.box[0] + (c + 0.5) * w.cell_size;
    const double g = std::floor((x - layer->geo[0]) / gx + kEdgeNudge);
    if (g < 0.0 || g >= layer->width) continue;
    const int gc = static_cast<int>(g);
    layer->col_map[c] = gc;
    layer->src_col_min = std::min(layer->src_col_min, gc);
    layer->src_col_max = std::max(layer->src_col_max, gc);
  }
  layer->row_origin = (layer->geo[3] - w.box[3]) / gy;
  layer->row_step = w.cell_size / gy;
}

void EnsureMapping(Layer* layer, const Window& w) {
  if (!layer->mapped || layer->window_generation != w.generation) BuildMapping(layer, w);
}

// Grid row under the centre of window row `row` (nearest-neighbour path), -1 outside the grid.
int SourceRow(const Layer& layer, int row) {
  const double g = std::floor(layer.row_origin + (row + 0.5) * layer.row_step + kEdgeNudge);
  return g < 0.0 || g >= layer.height ? -1 : static_cast<int>(g);
}

// A bit pattern that no float row cell compares with (a NaN, which the scan finds anyway).
constexpr std::uint32_t kNoBits = 0x7fc00000u;

std::uint32_t FloatBits(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  return u;
}

// The scans below run over every cell read (VTR_VECTOR_CLONES: also built for AVX2).
// True when a cell is NaN or has exactly the bits `bits`; integer compares, so it vectorises.
VTR_VECTOR_CLONES bool AnyNanOrBits(const float* cells, int n, std::uint32_t bits) {
  std::uint32_t hits = 0;
  for (int i = 0; i < n; ++i) {
    std::uint32_t u;
    std::memcpy(&u, cells + i, 4);
    hits |= static_cast<std::uint32_t>((u & 0x7fffffffu) > 0x7f800000u) |
            static_cast<std::uint32_t>(u == bits);
  }
  return hits != 0;
}

// Gives the missing cells of a float row `out`: NaN cells, cells equal to `nodata` (with
// `nodata_too`) and cells equal to the library's missing value (with `library_too`).
VTR_VECTOR_CLONES void RewriteFloats(float* p, int n, bool nodata_too, float nodata,
                                     bool library_too, float out) {
  const float library = MissingFloat();
  for (int i = 0; i < n; ++i) {
    const float v = p[i];
    const bool missing = v != v || (nodata_too && v == nodata) || (library_too && v == library);
    p[i] = missing ? out : v;
  }
}

// Turns the file's nodata and NaN cells of a row of the layer's class type into missing cells
// of the value `as` gives (cells holding the library's missing value too, when that differs).
void MapToMissing(const Layer& layer, void* cells, int n, const MissingAs& as = {}) {
  if (LayerType(layer) == CellType::kInt) {
    const bool nodata_too = layer.has_nodata && layer.nodata_int != kMissingInt;
    const int out = as.int_value;
    if (!nodata_too && out == kMissingInt) return;
    int* p = static_cast<int*>(cells);
    const int nodata = layer.nodata_int;
    for (int i = 0; i < n; ++i) {
      p[i] = (p[i] == kMissingInt || (nodata_too && p[i] == nodata)) ? out : p[i];
    }
    return;
  }
  float* p = static_cast<float*>(cells);
  const float out = as.float_value;
  const bool library_too = out != MissingFloat();
  if (!layer.float_source) {
    if (library_too) RewriteFloats(p, n, false, 0.0f, true, out);
    return;
  }
  const bool nodata_too = layer.has_nodata && layer.nodata_float != MissingFloat();
  const float nodata = layer.nodata_float;
  if (!(nodata_too && library_too) && !(nodata_too && nodata == 0.0f)) {
    // Most rows hold neither: a read-only scan of the bits first, so they are not rewritten
    // (a zero nodata is left to the float compare below, which also matches -0).
    const std::uint32_t bits =
        nodata_too ? FloatBits(nodata) : library_too ? FloatBits(MissingFloat()) : kNoBits;
    if (!AnyNanOrBits(p, n, bits)) return;
  }
  RewriteFloats(p, n, nodata_too, nodata, library_too, out);
}

// Copies `n` float cells from `from` to `to`, giving NaN cells, cells equal to the library's
// missing value and (with `nodata_too`) cells equal to `nodata` the value `out`. One pass that
// reads each cell once and writes it once.
VTR_VECTOR_CLONES void CopyFloatsMapped(const float* __restrict from, float* __restrict to,
                                        int n, bool nodata_too, float nodata, float out) {
  const float library = MissingFloat();
  for (int i = 0; i < n; ++i) {
    const float v = from[i];
    const bool missing = v != v || v == library || (nodata_too && v == nodata);
    to[i] = missing ? out : v;
  }
}

VTR_VECTOR_CLONES void CopyIntsMapped(const int* __restrict from, int* __restrict to, int n,
                                      bool nodata_too, int nodata, int out) {
  for (int i = 0; i < n; ++i) {
    const int v = from[i];
    to[i] = (v == kMissingInt || (nodata_too && v == nodata)) ? out : v;
  }
}

// MapToMissing of `n` cells of the layer's class type at `from` while they are copied to `to`
// (which must not overlap them): the same cells, in one pass. A cell holding the library's
// missing value is missing whatever `as` asks for, so it becomes `as`'s value either way.
void CopyMapped(const Layer& layer, const char* from, char* to, int n, const MissingAs& as) {
  if (LayerType(layer) == CellType::kInt) {
    const bool nodata_too = layer.has_nodata && layer.nodata_int != kMissingInt;
    CopyIntsMapped(reinterpret_cast<const int*>(from), reinterpret_cast<int*>(to), n, nodata_too,
                   layer.nodata_int, as.int_value);
    return;
  }
  // A file of integer cells read as floats holds no NaN: the NaN test then finds nothing.
  const bool nodata_too =
      layer.float_source && layer.has_nodata && layer.nodata_float != MissingFloat();
  CopyFloatsMapped(reinterpret_cast<const float*>(from), reinterpret_cast<float*>(to), n,
                   nodata_too, layer.nodata_float, as.float_value);
}

// MapToMissing of `n` cells of the layer's class type that are in the processor's cache (just
// read there): one pass that rewrites every cell, as CopyMapped would, rather than a scan for
// missing cells first, which pays only for cells that come from memory.
void MapInCache(const Layer& layer, char* cells, int n, const MissingAs& as) {
  if (LayerType(layer) == CellType::kInt) {
    MapToMissing(layer, cells, n, as);
    return;
  }
  const bool nodata_too =
      layer.float_source && layer.has_nodata && layer.nodata_float != MissingFloat();
  RewriteFloats(reinterpret_cast<float*>(cells), n, nodata_too, layer.nodata_float, true,
                as.float_value);
}

// Turns the library's missing value into the file's nodata before cells are stored.
void MapFromMissing(const Layer& layer, void* cells, int n) {
  if (!layer.has_nodata) return;
  if (LayerType(layer) == CellType::kInt) {
    if (layer.nodata_int == kMissingInt) return;
    int* p = static_cast<int*>(cells);
    for (int i = 0; i < n; ++i) p[i] = p[i] == kMissingInt ? layer.nodata_int : p[i];
  } else {
    if (layer.nodata_float == MissingFloat()) return;
    float* p = static_cast<float*>(cells);
    for (int i = 0; i < n; ++i) p[i] = p[i] == MissingFloat() ? layer.nodata_float : p[i];
  }
}

bool NeedsStoreMapping(const Layer& layer) {
  if (!layer.has_nodata) return false;
  return LayerType(layer) == CellType::kInt ? layer.nodata_int != kMissingInt
                                            : layer.nodata_float != MissingFloat();
}

void FillMissing(CellType cell_type, void* buffer, int from, int to, const MissingAs& as = {}) {
  if (cell_type == CellType::kInt) {
    std::fill(static_cast<int*>(buffer) + from, static_cast<int*>(buffer) + to, as.int_value);
  } else {
    std::fill(static_cast<float*>(buffer) + from, static_cast<float*>(buffer) + to,
              as.float_value);
  }
}

// Gives the library's missing cells of `n` cells of `cell_type` the value `as` gives.
void ReplaceLibraryMissing(CellType cell_type, void* cells, int n, const MissingAs& as) {
  if (cell_type == CellType::kInt) {
    if (as.int_value == kMissingInt) return;
    int* p = static_cast<int*>(cells);
    for (int i = 0; i < n; ++i) p[i] = p[i] == kMissingInt ? as.int_value : p[i];
  } else if (as.float_value != MissingFloat()) {
    RewriteFloats(static_cast<float*>(cells), n, false, 0.0f, true, as.float_value);
  }
}

// Copies n cells of the layer's class type at `src` into `dst` of `cell_type`.
void ConvertCells(CellType src_type, const void* src, CellType cell_type, void* dst, int n) {
  if (src_type == cell_type) {
    std::memcpy(dst, src, static_cast<std::size_t>(n) * 4);
  } else if (cell_type == CellType::kInt) {
    const float* s = static_cast<const float*>(src);
    int* d = static_cast<int*>(dst);
    for (int i = 0; i < n; ++i) d[i] = FloatToIntCell(s[i]);
  } else {
    const int* s = static_cast<const int*>(src);
    float* d = static_cast<float*>(dst);
    for (int i = 0; i < n; ++i) d[i] = IntToFloatCell(s[i]);
  }
}

// Grid cells [col, col + n) x [row, row + m) of the layer's class type, `stride` bytes from one
// row to the next (0: n cells): through the layer's tile editor when it has one (it sees its
// own changes), else through GDAL.
bool ReadCells(Layer* layer, int col, int row, int n, int m, void* cells, std::size_t stride) {
  if (stride == 0) stride = static_cast<std::size_t>(n) * 4;
  if (layer->editor) return layer->editor->Read(col, row, n, m, static_cast<char*>(cells), stride);
  return GDALRasterIO(layer->band, GF_Read, col, row, n, m, cells, n, m, ClassType(*layer), 0,
                      static_cast<int>(stride)) == CE_None;
}

bool RasterRow(Layer* layer, GDALRWFlag flag, int col, int row, int n, void* cells) {
  if (flag == GF_Read) return ReadCells(layer, col, row, n, 1, cells, 0);
  const bool written =
      layer->editor
          ? layer->editor->Write(col, row, n, 1, static_cast<const char*>(cells),
                                 static_cast<std::size_t>(n) * 4)
          : GDALRasterIO(layer->band, flag, col, row, n, 1, cells, n, 1, ClassType(*layer), 0,
                         0) == CE_None;
  // A layer that failed a write stores none of its writes.
  if (!written) layer->write_failed = true;
  return written;
}

// Loads grid row `grid_row` over the columns the window touches into the row cache.
bool LoadSourceRow(Layer* layer, int grid_row) {
  if (layer->cached_row == grid_row) return true;
  const int n = layer->src_col_max - layer->src_col_min + 1;
  void* cells;
  if (LayerType(*layer) == CellType::kInt) {
    layer->row_int.resize(static_cast<std::size_t>(n));
    cells = layer->row_int.data();
  } else {
    layer->row_float.resize(static_cast<std::size_t>(n));
    cells = layer->row_float.data();
  }
  layer->cached_row = -1;
  if (!RasterRow(layer, GF_Read, layer->src_col_min, grid_row, n, cells)) return false;
  MapToMissing(*layer, cells, n);
  layer->cached_row = grid_row;
  return true;
}

// The rows and rectangles below take the cell type beside an untyped buffer of it, the form the
// GDAL and tile-editor calls they make take; the interface above them is typed.
bool WriteCellsAs(Layer* layer, const Window& w, int row, int first_col, int count,
                  CellType cell_type, const void* buffer);

bool ReadRowAs(Layer* layer, const Window& w, int row, CellType cell_type, void* buffer) {
  if (layer == nullptr || buffer == nullptr || !w.IsSet() || row < 0 || row >= w.rows) {
    return false;
  }
  EnsureMapping(layer, w);
  if (layer->aligned) {
    const long long grid_row = layer->row_offset + row;
    const long long c0 = std::max<long long>(0, -layer->col_offset);
    const long long c1 = std::min<long long>(w.cols, layer->width - layer->col_offset);
    if (grid_row < 0 || grid_row >= layer->height || c1 <= c0) {
      FillMissing(cell_type, buffer, 0, w.cols);
      return true;
    }
    FillMissing(cell_type, buffer, 0, static_cast<int>(c0));
    FillMissing(cell_type, buffer, static_cast<int>(c1), w.cols);
    const int n = static_cast<int>(c1 - c0);
    const int col = static_cast<int>(layer->col_offset + c0);
    char* dst = static_cast<char*>(buffer) + c0 * 4;
    if (cell_type == LayerType(*layer)) {
      if (!RasterRow(layer, GF_Read, col, static_cast<int>(grid_row), n, dst)) return false;
      MapToMissing(*layer, dst, n);
      return true;
    }
    std::vector<char> cells(static_cast<std::size_t>(n) * 4);
    if (!RasterRow(layer, GF_Read, col, static_cast<int>(grid_row), n, cells.data())) {
      return false;
    }
    MapToMissing(*layer, cells.data(), n);
    ConvertCells(LayerType(*layer), cells.data(), cell_type, dst, n);
    return true;
  }
  const int grid_row = SourceRow(*layer, row);
  if (grid_row < 0 || layer->src_col_max < layer->src_col_min) {
    FillMissing(cell_type, buffer, 0, w.cols);
    return true;
  }
  if (!LoadSourceRow(layer, grid_row)) return false;
  const int base = layer->src_col_min;
  // The types are looked at once, not in every cell: the writes to `buffer` could otherwise
  // be taken to change the layer.
  const bool int_layer = LayerType(*layer) == CellType::kInt;
  const bool int_out = cell_type == CellType::kInt;
  for (int c = 0; c < w.cols; ++c) {
    const int gc = layer->col_map[c];
    if (int_layer) {
      const int v = gc < 0 ? kMissingInt : layer->row_int[gc - base];
      if (int_out) {
        static_cast<int*>(buffer)[c] = v;
      } else {
        static_cast<float*>(buffer)[c] = IntToFloatCell(v);
      }
    } else {
      const float v = gc < 0 ? MissingFloat() : layer->row_float[gc - base];
      if (int_out) {
        static_cast<int*>(buffer)[c] = FloatToIntCell(v);
      } else {
        static_cast<float*>(buffer)[c] = v;
      }
    }
  }
  return true;
}

bool ReadRectAs(Layer* layer, const Window& w, int first_row, int first_col, int rows, int cols,
                CellType cell_type, void* buffer, const MissingAs& as) {
  if (layer == nullptr || buffer == nullptr || !w.IsSet() || first_row < 0 || first_col < 0 ||
      rows < 0 || cols < 0 || rows > w.rows - first_row || cols > w.cols - first_col) {
    return false;
  }
  if (rows == 0 || cols == 0) return true;
  EnsureMapping(layer, w);
  const std::size_t stride = static_cast<std::size_t>(cols) * 4;
  char* out = static_cast<char*>(buffer);
  if (!layer->aligned) {
    // Nearest neighbour: whole window rows through the row cache, keeping the wanted columns.
    std::vector<char> row(static_cast<std::size_t>(w.cols) * 4);
    for (int i = 0; i < rows; ++i) {
      if (!ReadRowAs(layer, w, first_row + i, cell_type, row.data())) return false;
      std::memcpy(out + i * stride, row.data() + static_cast<std::size_t>(first_col) * 4, stride);
      ReplaceLibraryMissing(cell_type, out + i * stride, cols, as);
    }
    return true;
  }
  // The part of the rectangle inside the grid: window rows [r0, r1), columns [c0, c1).
  const long long r0 = std::max<long long>(first_row, -layer->row_offset);
  const long long r1 = std::min<long long>(first_row + rows, layer->height - layer->row_offset);
  const long long c0 = std::max<long long>(first_col, -layer->col_offset);
  const long long c1 = std::min<long long>(first_col + cols, layer->width - layer->col_offset);
  if (r1 <= r0 || c1 <= c0) {
    for (int i = 0; i < rows; ++i) FillMissing(cell_type, out + i * stride, 0, cols, as);
    return true;
  }
  for (int i = 0; i < rows; ++i) {
    const long long r = first_row + i;
    if (r < r0 || r >= r1) {
      FillMissing(cell_type, out + i * stride, 0, cols, as);
    } else {
      FillMissing(cell_type, out + i * stride, 0, static_cast<int>(c0 - first_col), as);
      FillMissing(cell_type, out + i * stride, static_cast<int>(c1 - first_col), cols, as);
    }
  }
  const int n = static_cast<int>(c1 - c0), m = static_cast<int>(r1 - r0);
  const int grid_col = static_cast<int>(layer->col_offset + c0);
  const int grid_row = static_cast<int>(layer->row_offset + r0);
  char* dst = out + (r0 - first_row) * stride + (c0 - first_col) * 4;
  if (cell_type == LayerType(*layer)) {
    // Straight from the tiles: each tile row is mapped as it is copied into place, while it
    // is still in the cache.
    const auto copy_mapped = [layer, &as](const char* from, char* to, int count) {
      CopyMapped(*layer, from, to, count, as);
    };
    const auto map_in_place = [layer, &as](char* cells, int count) {
      MapInCache(*layer, cells, count, as);
    };
    if (static_cast<std::size_t>(n) * m * 4 >= kTileReadMinBytes &&
        ReadTiles(layer, grid_col, grid_row, n, m, dst, stride, copy_mapped, map_in_place)) {
      return true;
    }
    if (!ReadCells(layer, grid_col, grid_row, n, m, dst, stride)) return false;
    for (int i = 0; i < m; ++i) MapToMissing(*layer, dst + i * stride, n, as);
    return true;
  }
  std::vector<char> cells(static_cast<std::size_t>(n) * m * 4);
  if (!ReadCells(layer, grid_col, grid_row, n, m, cells.data(), 0)) return false;
  for (int i = 0; i < m; ++i) {
    char* from = cells.data() + static_cast<std::size_t>(i) * n * 4;
    MapToMissing(*layer, from, n);
    ConvertCells(LayerType(*layer), from, cell_type, dst + i * stride, n);
    ReplaceLibraryMissing(cell_type, dst + i * stride, n, as);
  }
  return true;
}

bool WriteRectAs(Layer* layer, const Window& w, int first_row, int first_col, int rows, int cols,
                 CellType cell_type, const void* buffer, std::size_t stride) {
  if (layer == nullptr || buffer == nullptr || !layer->writable || !w.IsSet() || first_row < 0 ||
      first_col < 0 || rows < 0 || cols < 0 || rows > w.rows - first_row ||
      cols > w.cols - first_col) {
    return false;
  }
  EnsureMapping(layer, w);
  const auto* in = static_cast<const char*>(buffer);
  if (stride == 0) stride = static_cast<std::size_t>(cols) * 4;
  if (!layer->editor || !layer->aligned || cell_type != LayerType(*layer) ||
      NeedsStoreMapping(*layer)) {
    for (int i = 0; i < rows; ++i) {
      if (!WriteCellsAs(layer, w, first_row + i, first_col, cols, cell_type, in + i * stride)) {
        return false;
      }
    }
    return true;
  }
  // Cells stored as they come: the part inside the grid goes to the tiles in one call, so a
  // tile the rectangle covers is never read first.
  layer->cached_row = -1;
  layer->written = true;
  const long long r0 = std::max<long long>(first_row, -layer->row_offset);
  const long long r1 = std::min<long long>(first_row + rows, layer->height - layer->row_offset);
  const long long c0 = std::max<long long>(first_col, -layer->col_offset);
  const long long c1 = std::min<long long>(first_col + cols, layer->width - layer->col_offset);
  if (r1 <= r0 || c1 <= c0) return true;
  const char* from = in + (r0 - first_row) * stride + (c0 - first_col) * 4;
  // A new grid not yet in place takes the tiles this covers whole straight from `buffer`.
  const bool written = layer->editor->WriteStraight(
      static_cast<int>(layer->col_offset + c0), static_cast<int>(layer->row_offset + r0),
      static_cast<int>(c1 - c0), static_cast<int>(r1 - r0), from, stride);
  if (!written) layer->write_failed = true;
  return written;
}

bool WriteCellsAs(Layer* layer, const Window& w, int row, int first_col, int count,
                  CellType cell_type, const void* buffer) {
  if (layer == nullptr || buffer == nullptr || !layer->writable || !w.IsSet() || row < 0 ||
      row >= w.rows || first_col < 0 || count < 0 || count > w.cols - first_col) {
    return false;
  }
  EnsureMapping(layer, w);
  layer->cached_row = -1;
  layer->written = true;
  const char* cells_in = static_cast<const char*>(buffer);  // cell k is window column first_col+k
  if (layer->aligned) {
    const long long grid_row = layer->row_offset + row;
    const long long c0 = std::max<long long>(first_col, -layer->col_offset);
    const long long c1 =
        std::min<long long>(first_col + count, layer->width - layer->col_offset);
    if (grid_row < 0 || grid_row >= layer->height || c1 <= c0) return true;
    const int n = static_cast<int>(c1 - c0);
    const int col = static_cast<int>(layer->col_offset + c0);
    const char* src = cells_in + (c0 - first_col) * 4;
    if (cell_type == LayerType(*layer) && !NeedsStoreMapping(*layer)) {
      // GDAL only reads from the buffer of a write.
      return RasterRow(layer, GF_Write, col, static_cast<int>(grid_row), n,
                       const_cast<char*>(src));
    }
    std::vector<char> cells(static_cast<std::size_t>(n) * 4);
    ConvertCells(cell_type, src, LayerType(*layer), cells.data(), n);
    MapFromMissing(*layer, cells.data(), n);
    return RasterRow(layer, GF_Write, col, static_cast<int>(grid_row), n, cells.data());
  }
  const int grid_row = SourceRow(*layer, row);
  if (grid_row < 0 || layer->src_col_max < layer->src_col_min) return true;
  // Read the grid row as stored, place each window cell, and store the row again.
  const int base = layer->src_col_min;
  const int n = layer->src_col_max - base + 1;
  std::vector<char> cells(static_cast<std::size_t>(n) * 4);
  if (!RasterRow(layer, GF_Read, base, grid_row, n, cells.data())) return false;
  for (int k = 0; k < count; ++k) {
    const int gc = layer->col_map[first_col + k];
    if (gc < 0) continue;
    char* dst = cells.data() + static_cast<std::size_t>(gc - base) * 4;
    ConvertCells(cell_type, cells_in + static_cast<std::size_t>(k) * 4, LayerType(*layer), dst, 1);
    MapFromMissing(*layer, dst, 1);
  }
  return RasterRow(layer, GF_Write, base, grid_row, n, cells.data());
}

}  // namespace

bool ReadWindowRow(Layer* layer, const Window& window, int row, vantrel::CCellPtr buffer) {
  return ReadRowAs(layer, window, row, vantrel::TypeOf(buffer), vantrel::Address(buffer));
}

bool ReadWindowRect(Layer* layer, const Window& window, int first_row, int first_col, int rows,
                    int cols, vantrel::CCellPtr buffer, const MissingAs& missing) {
  return ReadRectAs(layer, window, first_row, first_col, rows, cols, vantrel::TypeOf(buffer),
                    vantrel::Address(buffer), missing);
}

bool WriteWindowRow(Layer* layer, const Window& window, int row, vantrel::CConstCellPtr buffer) {
  return WriteWindowCells(layer, window, row, 0, window.cols, buffer);
}

bool WriteWindowCells(Layer* layer, const Window& window, int row, int first_col, int count,
                      vantrel::CConstCellPtr buffer) {
  return WriteCellsAs(layer, window, row, first_col, count, vantrel::TypeOf(buffer),
                      vantrel::Address(buffer));
}

bool WriteWindowRect(Layer* layer, const Window& window, int first_row, int first_col, int rows,
                     int cols, vantrel::CConstCellPtr buffer, std::size_t stride) {
  return WriteRectAs(layer, window, first_row, first_col, rows, cols, vantrel::TypeOf(buffer),
                     vantrel::Address(buffer), stride);
}

}  // namespace corvane_gridio
