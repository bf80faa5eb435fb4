#pragma once
// The driver's open and creation options, and the data types its grids take. Each parser
// reports a bad value with CPLError and returns a failure.

#include <cstdint>

#include "cpl_port.h"
#include "gdal.h"

namespace vantrel {
namespace gdal_driver {

// Cells per block side unless the BLOCKXSIZE / BLOCKYSIZE options say otherwise.
constexpr int kDefaultBlockSize = 512;

// Seconds from the TIMEOUT option (default 30) in milliseconds; false when it is not a positive
// number of seconds up to a day.
bool TimeoutOption(CSLConstList options, int* timeout_ms);

// The block size of a band of `cols` x `rows` cells from BLOCKXSIZE / BLOCKYSIZE (never larger
// than the band); false on a bad option or blocks too large to hold.
bool BlockSize(CSLConstList options, int cols, int rows, int* block_cols, int* block_rows);

// The server's cell type for a GDAL data type: 1 integer, 2 float, 0 none. `*lossy` is set when
// some values cannot be kept exactly.
int32_t CellTypeFor(GDALDataType type, bool* lossy);

}  // namespace gdal_driver
}  // namespace vantrel
