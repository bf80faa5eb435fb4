/*
 * Prepares the raster library's window through CGIO and writes grids through it. WriteLibraryGrid
 * sets no window itself, so SetGridWindow has to come first with a matching geometry.
 */
#include "tests/support/grid_fixture.h"

#include <cstdint>

#include "storage/gio.h"

namespace vantrel {
namespace testing_support {

int SetGridWindow(int rows, int cols, double x_ll, double y_ll, double cell_size) {
  const double box[4] = {x_ll, y_ll, x_ll + cols * cell_size, y_ll + rows * cell_size};
  double out[4] = {0, 0, 0, 0};
  const int result = CGIO::AccessWindowSet(box, cell_size, out);
  if (result < 0) return result;
  // Reached only once the library has accepted the window, so a refusal leaves the facade's window
  // as it was. Rows, columns and box come from the library's answer, not from the arguments.
  CGridWindow& window = CGIO::AccessWindow();
  window.m_CellSize = cell_size;
  window.m_Rows = CGIO::WindowRows();
  window.m_Cols = CGIO::WindowCols();
  for (int k = 0; k < 4; ++k) window.m_Box[k] = out[k];
  return result;
}

std::string WriteLibraryGrid(const std::string& path, int cell_type, double cell_size,
                             const double* box, int rows, int cols, const void* cells) {
  const CLayerHandle handle(CGIO::CellLayerCreate(path, CGridAccess::kReadWrite, CLayerIo::kCells,
                                                  cell_type, cell_size, box));
  if (handle.get() < 0) return "the grid is not created: " + path;
  const auto* bytes = static_cast<const unsigned char*>(cells);
  // Integer and float cells are both four bytes, so one stride serves both: with 128 columns a row
  // takes 512 bytes and row 2 starts at byte 1024.
  const std::size_t row_bytes = static_cast<std::size_t>(cols) * sizeof(int32_t);
  for (int row = 0; row < rows; ++row) {
    if (CGIO::PutWindowRow(handle.get(), row, bytes + row * row_bytes) < 0) {
      return "row " + std::to_string(row) + " is not written: " + path;
    }
  }
  return "";
}

}  // namespace testing_support
}  // namespace vantrel
