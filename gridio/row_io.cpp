#include "gridio/row_io.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "gridio/missing_cells.h"
#include "gridio/tile_read.h"
#include "protocol/cell_values.h"
#include "protocol/typed_cells.h"

namespace corvane_gridio {

namespace {

using vantrel::CellType;

// The cell type of the layer's class (the type its cells are read and written in).
CellType LayerType(const Layer& layer) { return layer.shape().type(); }

GDALDataType ClassType(const Layer& layer) {
  return LayerType(layer) == CellType::kInt ? GDT_Int32 : GDT_Float32;
}

// Grid cells [col, col + n) x [row, row + m) of the layer's class type, `stride` bytes from one
// row to the next (0: n cells): through the layer's tile editor when it has one (it sees its
// own changes), else through GDAL.
bool ReadCells(Layer* layer, int col, int row, int n, int m, void* cells, std::size_t stride) {
  if (stride == 0) stride = static_cast<std::size_t>(n) * 4;
  if (TileEditor* editor = layer->editor()) {
    return editor->Read(col, row, n, m, static_cast<char*>(cells), stride);
  }
  return GDALRasterIO(layer->band(), GF_Read, col, row, n, m, cells, n, m, ClassType(*layer), 0,
                      static_cast<int>(stride)) == CE_None;
}

bool RasterRow(Layer* layer, GDALRWFlag flag, int col, int row, int n, void* cells) {
  if (flag == GF_Read) return ReadCells(layer, col, row, n, 1, cells, 0);
  TileEditor* editor = layer->editor();
  const bool written =
      editor != nullptr
          ? editor->Write(col, row, n, 1, static_cast<const char*>(cells),
                          static_cast<std::size_t>(n) * 4)
          : GDALRasterIO(layer->band(), flag, col, row, n, 1, cells, n, 1, ClassType(*layer), 0,
                         0) == CE_None;
  // A layer that failed a write stores none of its writes.
  if (!written) layer->NoteWriteFailed();
  return written;
}

// Loads grid row `grid_row` over the columns the window touches into the row cache.
bool LoadSourceRow(Layer* layer, const WindowMapping& map, int grid_row) {
  RowCache& cache = layer->row_cache();
  if (cache.Holds(grid_row)) return true;
  const int n = map.last_column() - map.first_column() + 1;
  void* cells = cache.Room(LayerType(*layer), n);
  if (!RasterRow(layer, GF_Read, map.first_column(), grid_row, n, cells)) return false;
  MapToMissing(layer->shape(), cells, n);
  cache.Hold(grid_row);
  return true;
}

// Cells are about to change: the row cached may hold cells as they were.
void StartWrite(Layer* layer) {
  layer->row_cache().Forget();
  layer->NoteWritten();
}

// The rows and rectangles below take the cell type beside an untyped buffer of it, the form the
// GDAL and tile-editor calls they make take; the interface above them is typed.
bool WriteCellsAs(Layer* layer, const Window& w, int row, int first_col, int count,
                  CellType cell_type, const void* buffer);

bool ReadRowAs(Layer* layer, const Window& w, int row, CellType cell_type, void* buffer) {
  if (layer == nullptr || buffer == nullptr || !w.IsSet() || row < 0 || row >= w.rows) {
    return false;
  }
  const WindowMapping& map = layer->MapWindow(w);
  const GridShape& shape = layer->shape();
  if (map.aligned()) {
    const long long grid_row = map.row_offset() + row;
    const long long c0 = std::max<long long>(0, -map.col_offset());
    const long long c1 = std::min<long long>(w.cols, shape.width() - map.col_offset());
    if (grid_row < 0 || grid_row >= shape.height() || c1 <= c0) {
      FillMissing(cell_type, buffer, 0, w.cols);
      return true;
    }
    FillMissing(cell_type, buffer, 0, static_cast<int>(c0));
    FillMissing(cell_type, buffer, static_cast<int>(c1), w.cols);
    const int n = static_cast<int>(c1 - c0);
    const int col = static_cast<int>(map.col_offset() + c0);
    char* dst = static_cast<char*>(buffer) + c0 * 4;
    if (cell_type == LayerType(*layer)) {
      if (!RasterRow(layer, GF_Read, col, static_cast<int>(grid_row), n, dst)) return false;
      MapToMissing(layer->shape(), dst, n);
      return true;
    }
    std::vector<char> cells(static_cast<std::size_t>(n) * 4);
    if (!RasterRow(layer, GF_Read, col, static_cast<int>(grid_row), n, cells.data())) {
      return false;
    }
    MapToMissing(layer->shape(), cells.data(), n);
    ConvertCells(LayerType(*layer), cells.data(), cell_type, dst, n);
    return true;
  }
  const int grid_row = map.GridRow(row);
  if (grid_row < 0 || map.last_column() < map.first_column()) {
    FillMissing(cell_type, buffer, 0, w.cols);
    return true;
  }
  if (!LoadSourceRow(layer, map, grid_row)) return false;
  const int base = map.first_column();
  // The types are looked at once, not in every cell: the writes to `buffer` could otherwise
  // be taken to change the layer.
  const bool int_layer = LayerType(*layer) == CellType::kInt;
  const bool int_out = cell_type == CellType::kInt;
  const int* const row_ints = layer->row_cache().ints();
  const float* const row_floats = layer->row_cache().floats();
  for (int c = 0; c < w.cols; ++c) {
    const int gc = map.GridColumn(c);
    if (int_layer) {
      const int v = gc < 0 ? kMissingInt : row_ints[gc - base];
      if (int_out) {
        static_cast<int*>(buffer)[c] = v;
      } else {
        static_cast<float*>(buffer)[c] = IntToFloatCell(v);
      }
    } else {
      const float v = gc < 0 ? MissingFloat() : row_floats[gc - base];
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
  const WindowMapping& map = layer->MapWindow(w);
  const GridShape& shape = layer->shape();
  const std::size_t stride = static_cast<std::size_t>(cols) * 4;
  char* out = static_cast<char*>(buffer);
  if (!map.aligned()) {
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
  const long long r0 = std::max<long long>(first_row, -map.row_offset());
  const long long r1 = std::min<long long>(first_row + rows, shape.height() - map.row_offset());
  const long long c0 = std::max<long long>(first_col, -map.col_offset());
  const long long c1 = std::min<long long>(first_col + cols, shape.width() - map.col_offset());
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
  const int grid_col = static_cast<int>(map.col_offset() + c0);
  const int grid_row = static_cast<int>(map.row_offset() + r0);
  char* dst = out + (r0 - first_row) * stride + (c0 - first_col) * 4;
  if (cell_type == LayerType(*layer)) {
    // Straight from the tiles: each tile row is mapped as it is copied into place, while it
    // is still in the cache.
    const auto copy_mapped = [layer, &as](const char* from, char* to, int count) {
      CopyMapped(layer->shape(), from, to, count, as);
    };
    const auto map_in_place = [layer, &as](char* cells, int count) {
      MapInCache(layer->shape(), cells, count, as);
    };
    if (static_cast<std::size_t>(n) * m * 4 >= kTileReadMinBytes &&
        ReadTiles(layer, grid_col, grid_row, n, m, dst, stride, copy_mapped, map_in_place)) {
      return true;
    }
    if (!ReadCells(layer, grid_col, grid_row, n, m, dst, stride)) return false;
    for (int i = 0; i < m; ++i) MapToMissing(layer->shape(), dst + i * stride, n, as);
    return true;
  }
  std::vector<char> cells(static_cast<std::size_t>(n) * m * 4);
  if (!ReadCells(layer, grid_col, grid_row, n, m, cells.data(), 0)) return false;
  for (int i = 0; i < m; ++i) {
    char* from = cells.data() + static_cast<std::size_t>(i) * n * 4;
    MapToMissing(layer->shape(), from, n);
    ConvertCells(LayerType(*layer), from, cell_type, dst + i * stride, n);
    ReplaceLibraryMissing(cell_type, dst + i * stride, n, as);
  }
  return true;
}

bool WriteRectAs(Layer* layer, const Window& w, int first_row, int first_col, int rows, int cols,
                 CellType cell_type, const void* buffer, std::size_t stride) {
  if (layer == nullptr || buffer == nullptr || !layer->writable() || !w.IsSet() || first_row < 0 ||
      first_col < 0 || rows < 0 || cols < 0 || rows > w.rows - first_row ||
      cols > w.cols - first_col) {
    return false;
  }
  const WindowMapping& map = layer->MapWindow(w);
  const GridShape& shape = layer->shape();
  const auto* in = static_cast<const char*>(buffer);
  if (stride == 0) stride = static_cast<std::size_t>(cols) * 4;
  TileEditor* editor = layer->editor();
  if (editor == nullptr || !map.aligned() || cell_type != LayerType(*layer) ||
      NeedsStoreMapping(layer->shape())) {
    for (int i = 0; i < rows; ++i) {
      if (!WriteCellsAs(layer, w, first_row + i, first_col, cols, cell_type, in + i * stride)) {
        return false;
      }
    }
    return true;
  }
  // Cells stored as they come: the part inside the grid goes to the tiles in one call, so a
  // tile the rectangle covers is never read first.
  StartWrite(layer);
  const long long r0 = std::max<long long>(first_row, -map.row_offset());
  const long long r1 = std::min<long long>(first_row + rows, shape.height() - map.row_offset());
  const long long c0 = std::max<long long>(first_col, -map.col_offset());
  const long long c1 = std::min<long long>(first_col + cols, shape.width() - map.col_offset());
  if (r1 <= r0 || c1 <= c0) return true;
  const char* from = in + (r0 - first_row) * stride + (c0 - first_col) * 4;
  // A new grid not yet in place takes the tiles this covers whole straight from `buffer`.
  const bool written = editor->WriteStraight(
      static_cast<int>(map.col_offset() + c0), static_cast<int>(map.row_offset() + r0),
      static_cast<int>(c1 - c0), static_cast<int>(r1 - r0), from, stride);
  if (!written) layer->NoteWriteFailed();
  return written;
}

bool WriteCellsAs(Layer* layer, const Window& w, int row, int first_col, int count,
                  CellType cell_type, const void* buffer) {
  if (layer == nullptr || buffer == nullptr || !layer->writable() || !w.IsSet() || row < 0 ||
      row >= w.rows || first_col < 0 || count < 0 || count > w.cols - first_col) {
    return false;
  }
  const WindowMapping& map = layer->MapWindow(w);
  const GridShape& shape = layer->shape();
  StartWrite(layer);
  const char* cells_in = static_cast<const char*>(buffer);  // cell k is window column first_col+k
  if (map.aligned()) {
    const long long grid_row = map.row_offset() + row;
    const long long c0 = std::max<long long>(first_col, -map.col_offset());
    const long long c1 =
        std::min<long long>(first_col + count, shape.width() - map.col_offset());
    if (grid_row < 0 || grid_row >= shape.height() || c1 <= c0) return true;
    const int n = static_cast<int>(c1 - c0);
    const int col = static_cast<int>(map.col_offset() + c0);
    const char* src = cells_in + (c0 - first_col) * 4;
    if (cell_type == LayerType(*layer) && !NeedsStoreMapping(layer->shape())) {
      // GDAL only reads from the buffer of a write.
      return RasterRow(layer, GF_Write, col, static_cast<int>(grid_row), n,
                       const_cast<char*>(src));
    }
    std::vector<char> cells(static_cast<std::size_t>(n) * 4);
    ConvertCells(cell_type, src, LayerType(*layer), cells.data(), n);
    MapFromMissing(layer->shape(), cells.data(), n);
    return RasterRow(layer, GF_Write, col, static_cast<int>(grid_row), n, cells.data());
  }
  const int grid_row = map.GridRow(row);
  if (grid_row < 0 || map.last_column() < map.first_column()) return true;
  // Read the grid row as stored, place each window cell, and store the row again.
  const int base = map.first_column();
  const int n = map.last_column() - base + 1;
  std::vector<char> cells(static_cast<std::size_t>(n) * 4);
  if (!RasterRow(layer, GF_Read, base, grid_row, n, cells.data())) return false;
  for (int k = 0; k < count; ++k) {
    const int gc = map.GridColumn(first_col + k);
    if (gc < 0) continue;
    char* dst = cells.data() + static_cast<std::size_t>(gc - base) * 4;
    ConvertCells(cell_type, cells_in + static_cast<std::size_t>(k) * 4, LayerType(*layer), dst, 1);
    MapFromMissing(layer->shape(), dst, 1);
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
