/*
 * Turns the text of GDAL options into checked numbers and GDAL data types into the server's two
 * cell types. BlockSize reads each side through BlockOption, where 0 means an error already
 * reported, and then limits the product of both. No state is kept between calls.
 */
#include "gdal_driver/options.h"

#include <algorithm>
#include <cstdlib>

#include "cpl_error.h"
#include "cpl_string.h"

namespace vantrel {
namespace gdal_driver {
namespace {

// 16,777,216 cells, which at the server's four bytes a cell is 64 MiB for one block.
constexpr long long kMaxBlockCells = 16ll << 20;

// BLOCKXSIZE or BLOCKYSIZE (default kDefaultBlockSize), at most `limit`; 0 with CPLError when it
// is not a positive whole number.
int BlockOption(CSLConstList options, const char* key, int limit) {
  const char* text = CSLFetchNameValue(options, key);
  if (text == nullptr) return std::max(1, std::min(kDefaultBlockSize, limit));
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The end pointer refuses empty text and trailing characters, so "512k" fails. The cap is tested
  // before the value is cut to `limit`: 4096 on a band 1000 cells wide gives 1000, but 2000000 is
  // an error.
  if (end == text || *end != '\0' || value < 1 || value > 1 << 20) {
    CPLError(CE_Failure, CPLE_IllegalArg, "CORVANE: %s=%s is not a positive whole number", key,
             text);
    return 0;
  }
  return std::max(1, static_cast<int>(std::min<long>(value, limit)));
}

}  // namespace

bool TimeoutOption(CSLConstList options, int* timeout_ms) {
  const char* text = CSLFetchNameValueDef(options, "TIMEOUT", "30");
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  // Written as !(seconds > 0) so that NaN, which strtod accepts, fails too.
  if (end == text || *end != '\0' || !(seconds > 0) || seconds > 86400) {
    CPLError(CE_Failure, CPLE_IllegalArg,
             "CORVANE: TIMEOUT=%s is not a number of seconds between 0 and 86400", text);
    return false;
  }
  *timeout_ms = std::max(1, static_cast<int>(seconds * 1000));
  return true;
}

bool BlockSize(CSLConstList options, int cols, int rows, int* block_cols, int* block_rows) {
  *block_cols = BlockOption(options, "BLOCKXSIZE", cols);
  *block_rows = BlockOption(options, "BLOCKYSIZE", rows);
  if (*block_cols == 0 || *block_rows == 0) return false;
  // Widened before multiplying, since two large sides overflow an int. 4096 x 4096 just passes.
  if (static_cast<long long>(*block_cols) * *block_rows > kMaxBlockCells) {
    CPLError(CE_Failure, CPLE_IllegalArg, "CORVANE: blocks of %d x %d cells are too large",
             *block_cols, *block_rows);
    return false;
  }
  return true;
}

int32_t CellTypeFor(GDALDataType type, bool* lossy) {
  *lossy = false;
  switch (type) {
    case GDT_Byte:
    case GDT_Int16:
    case GDT_UInt16:
    case GDT_Int32:
      return 1;
    case GDT_UInt32:
    case GDT_Int64:
    case GDT_UInt64:
      *lossy = true;
      return 1;
    case GDT_Float32:
      return 2;
    case GDT_Float64:
      *lossy = true;
      return 2;
    default:
      return 0;
  }
}

}  // namespace gdal_driver
}  // namespace vantrel
