#pragma once
// The passes over a run of cells that row I/O makes: the file's nodata (and NaN) becomes the
// library's missing value as cells are read, and the other way as they are stored; missing
// cells take a caller's value; cells change type by the rule of protocol/cell_values.h. Cells
// of "the class type" are 4-byte cells of the type a grid of `shape` is read and written in.
// The scans run over every cell read, so they are written to vectorise (and on x86-64 built
// for AVX2 as well).

#include <algorithm>

#include "gridio/grid_shape.h"
#include "protocol/cell_values.h"

namespace corvane_gridio {

// The values that missing cells are given: the library's own unless a caller asks for others.
struct MissingAs {
  int int_value = kMissingInt;
  float float_value = MissingFloat();
};

// One cell converted between the two cell types by the rule of protocol/cell_values.h: missing
// stays missing and NaN becomes missing; float to integer truncates toward zero and saturates
// at the ends of the valid range (-2147483646 .. 2147483647), never onto the missing value.
int FloatToIntCell(float v);
float IntToFloatCell(int v);

// Turns the file's nodata and NaN cells among `n` cells of the class type into missing cells
// of the value `as` gives (cells holding the library's missing value too, when that differs).
void MapToMissing(const GridShape& shape, void* cells, int n, const MissingAs& as = {});
// MapToMissing of `n` cells of the class type at `from` while they are copied to `to` (which
// must not overlap them): the same cells, in one pass. A cell holding the library's missing
// value is missing whatever `as` asks for, so it becomes `as`'s value either way.
void CopyMapped(const GridShape& shape, const char* from, char* to, int n, const MissingAs& as);
// MapToMissing of `n` cells of the class type that are in the processor's cache (just read
// there): one pass that rewrites every cell, as CopyMapped would, rather than a scan for
// missing cells first, which pays only for cells that come from memory.
void MapInCache(const GridShape& shape, char* cells, int n, const MissingAs& as);
// Turns the library's missing value into the file's nodata before cells are stored.
void MapFromMissing(const GridShape& shape, void* cells, int n);
// Whether cells to be stored need MapFromMissing (the file's nodata is not the library's
// missing value).
bool NeedsStoreMapping(const GridShape& shape);

// Cells [from, to) of `buffer`, of `cell_type`, become missing as `as` gives. Inline: row I/O
// calls it twice a row for the parts of a row outside the grid, mostly empty.
inline void FillMissing(vantrel::CellType cell_type, void* buffer, int from, int to,
                        const MissingAs& as = {}) {
  if (cell_type == vantrel::CellType::kInt) {
    std::fill(static_cast<int*>(buffer) + from, static_cast<int*>(buffer) + to, as.int_value);
  } else {
    std::fill(static_cast<float*>(buffer) + from, static_cast<float*>(buffer) + to,
              as.float_value);
  }
}
// Gives the library's missing cells of `n` cells of `cell_type` the value `as` gives.
void ReplaceLibraryMissing(vantrel::CellType cell_type, void* cells, int n, const MissingAs& as);
// Copies `n` cells of `src_type` at `src` into `dst` as cells of `cell_type`.
void ConvertCells(vantrel::CellType src_type, const void* src, vantrel::CellType cell_type,
                  void* dst, int n);

}  // namespace corvane_gridio
