#pragma once
// Shared set-up for the layer tests: the raster library loaded once through the facade, a
// temporary folder for stored grids, the access window set by hand, grids made and read back
// through the library, and a fault that makes the Nth row write fail.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/packets.h"
#include "shell/multi_log.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace memgrid_test {

// A log that keeps its entries.
class CRecordingLog : public IVtrLog {
 public:
  void Log(std::string text, bool, bool) override { m_Lines.push_back(text); }
  void LogConsole(std::string text, bool, bool) override { m_Lines.push_back(text); }
  void LogFile(std::string text, bool, bool) override { m_Lines.push_back(text); }
  void Flush() override {}
  std::vector<std::string> m_Lines;
};

// Loads the raster library once for the whole program (the failing copy when it is built);
// false with the reason when it is not built or not ready.
bool LibraryReady(std::string* why);

// True when the loaded library is the copy whose Nth PutWindowRow can be made to fail.
bool FaultsAvailable();

// While alive, the `nth` PutWindowRow from now on answers -1 (0: none fails, calls are counted).
class CPutRowFault {
 public:
  explicit CPutRowFault(int nth);
  ~CPutRowFault();
  // PutWindowRow calls since construction.
  int Calls() const;

 private:
  int m_Start;
};

// Sets the process-wide access window: `rows` x `cols` cells of `cell_size` from (xll, yll),
// in the library and in the facade's current window.
void SetWindow(int32_t rows, int32_t cols, double xll = 0, double yll = 0, double cell_size = 1);
// Clears the facade's current window (the library keeps its own).
void ClearWindow();

// Creates a grid of the current window at `path` holding `cells` (row-major, window rows).
void MakeIntGrid(const std::string& path, const std::vector<int32_t>& cells);
void MakeFloatGrid(const std::string& path, const std::vector<float>& cells);
// Every cell of the current window read from the grid at `path`.
std::vector<int32_t> ReadIntGrid(const std::string& path);
std::vector<float> ReadFloatGrid(const std::string& path);

// Creates a grid of the fixture's 4 x 5 window at `path` of `type` (1 int, else float) with
// distinct cells and one missing cell, in row 1, column 2.
void MakeGridWithAMissingCell(const std::string& path, int32_t type);

// The archive a block packet goes out as.
std::string Wire(const CVtrPk_BlockOp& packet);

// A block request for `rows` x `cols` cells from window row `row`, column `col`.
std::shared_ptr<CVtrPk_BlockOp> BlockRequest(int32_t type, int32_t row, int32_t col,
                                             int32_t rows, int32_t cols);

// The fixture: skips without the library, gives a temporary folder and a 4 x 5 window.
class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string GridPath(const std::string& name) const { return m_Dir.Sub(name); }

  static constexpr int32_t kRows = 4;
  static constexpr int32_t kCols = 5;
  testing_support::TempDir m_Dir;
};

}  // namespace memgrid_test
}  // namespace vantrel
