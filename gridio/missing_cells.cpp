#include "gridio/missing_cells.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "protocol/cell_values.h"
#include "protocol/vector_clones.h"

namespace corvane_gridio {

using vantrel::CellType;

int FloatToIntCell(float v) { return vantrel::FloatAsInt(v, MissingFloat(), kMissingInt); }

float IntToFloatCell(int v) { return vantrel::IntAsFloat(v, kMissingInt, MissingFloat()); }

namespace {

// The file's nodata as an integer and as a float row cell reads it, when it is not the
// library's missing value (cells of it are then mapped on reads and writes); none otherwise.
std::optional<int> NodataInt(const GridShape& shape) {
  const std::optional<Nodata>& nodata = shape.nodata();
  if (!nodata || nodata->as_int == kMissingInt) return std::nullopt;
  return nodata->as_int;
}
std::optional<float> NodataFloat(const GridShape& shape) {
  const std::optional<Nodata>& nodata = shape.nodata();
  if (!nodata || nodata->as_float == MissingFloat()) return std::nullopt;
  return nodata->as_float;
}
// ... of a float file only: a file of integer cells read as floats holds no NaN and no cell
// of a float nodata.
std::optional<float> FloatFileNodata(const GridShape& shape) {
  return shape.float_source() ? NodataFloat(shape) : std::nullopt;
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

}  // namespace

void MapToMissing(const GridShape& shape, void* cells, int n, const MissingAs& as) {
  if (shape.type() == CellType::kInt) {
    const std::optional<int> stored = NodataInt(shape);
    const bool nodata_too = stored.has_value();
    const int out = as.int_value;
    if (!nodata_too && out == kMissingInt) return;
    int* p = static_cast<int*>(cells);
    const int nodata = stored.value_or(0);
    for (int i = 0; i < n; ++i) {
      p[i] = (p[i] == kMissingInt || (nodata_too && p[i] == nodata)) ? out : p[i];
    }
    return;
  }
  float* p = static_cast<float*>(cells);
  const float out = as.float_value;
  const bool library_too = out != MissingFloat();
  if (!shape.float_source()) {
    if (library_too) RewriteFloats(p, n, false, 0.0f, true, out);
    return;
  }
  const std::optional<float> stored = NodataFloat(shape);
  const bool nodata_too = stored.has_value();
  const float nodata = stored.value_or(0.0f);
  if (!(nodata_too && library_too) && !(nodata_too && nodata == 0.0f)) {
    // Most rows hold neither: a read-only scan of the bits first, so they are not rewritten
    // (a zero nodata is left to the float compare below, which also matches -0).
    const std::uint32_t bits =
        nodata_too ? FloatBits(nodata) : library_too ? FloatBits(MissingFloat()) : kNoBits;
    if (!AnyNanOrBits(p, n, bits)) return;
  }
  RewriteFloats(p, n, nodata_too, nodata, library_too, out);
}

namespace {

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

}  // namespace

void CopyMapped(const GridShape& shape, const char* from, char* to, int n, const MissingAs& as) {
  if (shape.type() == CellType::kInt) {
    const std::optional<int> nodata = NodataInt(shape);
    CopyIntsMapped(reinterpret_cast<const int*>(from), reinterpret_cast<int*>(to), n,
                   nodata.has_value(), nodata.value_or(0), as.int_value);
    return;
  }
  // A file of integer cells read as floats holds no NaN: the NaN test then finds nothing.
  const std::optional<float> nodata = FloatFileNodata(shape);
  CopyFloatsMapped(reinterpret_cast<const float*>(from), reinterpret_cast<float*>(to), n,
                   nodata.has_value(), nodata.value_or(0.0f), as.float_value);
}

void MapInCache(const GridShape& shape, char* cells, int n, const MissingAs& as) {
  if (shape.type() == CellType::kInt) {
    MapToMissing(shape, cells, n, as);
    return;
  }
  const std::optional<float> nodata = FloatFileNodata(shape);
  RewriteFloats(reinterpret_cast<float*>(cells), n, nodata.has_value(), nodata.value_or(0.0f),
                true, as.float_value);
}

void MapFromMissing(const GridShape& shape, void* cells, int n) {
  if (shape.type() == CellType::kInt) {
    const std::optional<int> nodata = NodataInt(shape);
    if (!nodata) return;
    int* p = static_cast<int*>(cells);
    for (int i = 0; i < n; ++i) p[i] = p[i] == kMissingInt ? *nodata : p[i];
  } else {
    const std::optional<float> nodata = NodataFloat(shape);
    if (!nodata) return;
    float* p = static_cast<float*>(cells);
    for (int i = 0; i < n; ++i) p[i] = p[i] == MissingFloat() ? *nodata : p[i];
  }
}

bool NeedsStoreMapping(const GridShape& shape) {
  return shape.type() == CellType::kInt ? NodataInt(shape).has_value()
                                         : NodataFloat(shape).has_value();
}

void ReplaceLibraryMissing(CellType cell_type, void* cells, int n, const MissingAs& as) {
  if (cell_type == CellType::kInt) {
    if (as.int_value == kMissingInt) return;
    int* p = static_cast<int*>(cells);
    for (int i = 0; i < n; ++i) p[i] = p[i] == kMissingInt ? as.int_value : p[i];
  } else if (as.float_value != MissingFloat()) {
    RewriteFloats(static_cast<float*>(cells), n, false, 0.0f, true, as.float_value);
  }
}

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

}  // namespace corvane_gridio
