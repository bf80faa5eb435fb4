/*
 * Gives the layer tests one raster library per process, a process-wide access window, and ways to
 * store, read back and request cells. The library is chosen and loaded on first use and kept until
 * the last test is over. Faults and write counts reach it through an environment variable, and its
 * counter is compared with the value at the start. Grids take their size from the access window,
 * so the window has to be set before one is written and must still be the same when it is read.
 */
#include "tests/memgrid/layer_fixture.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

#include "protocol/archive.h"
#include "storage/gio.h"
#include "tests/support/grid_fixture.h"
#include "tests/support/request_packets.h"

namespace vantrel {
namespace memgrid_test {
namespace {

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

struct CLoaded {
  std::unique_ptr<CGIO_Holder> m_Holder;
  std::string m_File;
  bool m_Failing = false;
  std::string m_Why;
};

// The static initialiser runs once, so the choice holds for the whole process. The real library
// has to exist even when the failing one is used instead. A failure is kept as text in m_Why,
// which stays empty on success.
CLoaded& Loaded() {
  static CLoaded loaded = [] {
    CLoaded l;
    const std::string real = MEMGRID_TEST_GRIDIO;
    const std::string failing = MEMGRID_TEST_FAILING_GRIDIO;
    if (!FileExists(real)) {
      l.m_Why = "the raster library is not built: " + real;
      return l;
    }
    l.m_Failing = FileExists(failing);
    l.m_File = l.m_Failing ? failing : real;
    ::unsetenv("FAKE_GRIDIO_FAIL_PUT_ROW");
    ::setenv("VTR_GRIDIO_LIB", l.m_File.c_str(), 1);
    l.m_Holder = std::make_unique<CGIO_Holder>();
    if (!l.m_Holder->IsReady()) l.m_Why = "the raster library did not get ready: " + l.m_File;
    return l;
  }();
  return loaded;
}

// PutWindowRow calls counted by the failing library while its fault variable is set.
int FaultCalls() {
  using CallsFn = int (*)();
  // RTLD_NOLOAD finds only a library already in the process, so the counter read belongs to the
  // copy in use. The handle is still a reference and has to be closed.
  void* handle = ::dlopen(Loaded().m_File.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return 0;
  // A library without this symbol counts as zero calls.
  auto calls = reinterpret_cast<CallsFn>(::dlsym(handle, "FakeGridioPutRowCalls"));
  const int result = calls ? calls() : 0;
  ::dlclose(handle);
  return result;
}

// Releases the library after the last test, while the library's own static state still lives
// (exit handlers would run after it is gone).
class CLibraryRelease : public ::testing::Environment {
 public:
  void TearDown() override { Loaded().m_Holder.reset(); }
};
::testing::Environment* const g_LibraryRelease =
    ::testing::AddGlobalTestEnvironment(new CLibraryRelease);

}  // namespace

bool LibraryReady(std::string* why) {
  *why = Loaded().m_Why;
  return why->empty();
}

bool FaultsAvailable() { return Loaded().m_Failing && Loaded().m_Why.empty(); }

// The library's counter runs on across tests, so the nth write is placed relative to its present
// value: after 7 calls, nth 2 sets the fault at 9. Zero or less only counts.
CPutRowFault::CPutRowFault(int nth) {
  // A fault far beyond any test's writes only counts them.
  ::setenv("FAKE_GRIDIO_FAIL_PUT_ROW", "2000000000", 1);
  m_Start = FaultCalls();
  const std::string at = std::to_string(nth > 0 ? m_Start + nth : 2000000000);
  ::setenv("FAKE_GRIDIO_FAIL_PUT_ROW", at.c_str(), 1);
}

// Clears the variable outright, so two of these must not overlap: the first to go would end the
// other's fault.
CPutRowFault::~CPutRowFault() { ::unsetenv("FAKE_GRIDIO_FAIL_PUT_ROW"); }

int CPutRowFault::Calls() const { return FaultCalls() - m_Start; }

// A failed assertion returns from this function only; the caller carries on.
void SetWindow(int32_t rows, int32_t cols, double xll, double yll, double cell_size) {
  ASSERT_GE(testing_support::SetGridWindow(rows, cols, xll, yll, cell_size), 0);
  const CGridWindow& window = CGIO::AccessWindow();
  ASSERT_EQ(window.m_Rows, rows);
  ASSERT_EQ(window.m_Cols, cols);
}

void ClearWindow() { CGIO::AccessWindow().Clear(); }

namespace {

template <class T>
void MakeGrid(const std::string& path, int32_t cell_type, const std::vector<T>& cells) {
  const CGridWindow& window = CGIO::AccessWindow();
  // The writer gets a bare pointer, so the count has to match the window here.
  ASSERT_EQ(cells.size(), static_cast<std::size_t>(window.m_Rows) * window.m_Cols);
  if (CGIO::GridExists(path) != 0) CGIO::CellLyrDelete(path);
  CGIO::RemoveGridFolder(path);
  const std::string error = testing_support::WriteLibraryGrid(
      path, cell_type, window.m_CellSize, window.m_Box, window.m_Rows, window.m_Cols, cells.data());
  ASSERT_TRUE(error.empty()) << error;
}

}  // namespace

void MakeIntGrid(const std::string& path, const std::vector<int32_t>& cells) {
  MakeGrid(path, 1, cells);
}

void MakeFloatGrid(const std::string& path, const std::vector<float>& cells) {
  MakeGrid(path, 2, cells);
}

// The missing cell is row 1, column 2, index 7. The window must be 4 by 5. Types other than 1 give
// floats.
void MakeGridWithAMissingCell(const std::string& path, int32_t type) {
  constexpr int kRows = 4, kCols = 5;
  if (type == 1) {
    std::vector<int32_t> cells;
    for (int k = 0; k < kRows * kCols; ++k) cells.push_back(10 * k + 1);
    cells[1 * kCols + 2] = CGIO::MissingInt();
    MakeIntGrid(path, cells);
  } else {
    std::vector<float> cells;
    for (int k = 0; k < kRows * kCols; ++k) cells.push_back(k + 0.25f);
    cells[1 * kCols + 2] = CGIO::MissingFloat();
    MakeFloatGrid(path, cells);
  }
}

std::string Wire(const CVtrPk_BlockOp& packet) {
  std::string bytes;
  EncodePacket(&packet, &bytes);
  return bytes;
}

// Opens the stored grid afresh, so it shows what was written rather than a layer's state. Any
// failure gives an empty vector, which no expected grid equals.
std::vector<int32_t> ReadIntGrid(const std::string& path) {
  const CGridWindow& window = CGIO::AccessWindow();
  int type = 0;
  double cell_size = 0;
  const CLayerHandle handle(
      CGIO::CellLayerOpen(path, CGridAccess::kRead, CLayerIo::kCells, &type, &cell_size));
  if (handle.get() < 0) return {};
  std::vector<int32_t> cells(static_cast<std::size_t>(window.m_Rows) * window.m_Cols);
  for (int row = 0; row < window.m_Rows; ++row) {
    if (CGIO::GetWindowRowInt(handle.get(), row, cells.data() + row * window.m_Cols) < 0) return {};
  }
  return cells;
}

std::vector<float> ReadFloatGrid(const std::string& path) {
  const CGridWindow& window = CGIO::AccessWindow();
  int type = 0;
  double cell_size = 0;
  const CLayerHandle handle(
      CGIO::CellLayerOpen(path, CGridAccess::kRead, CLayerIo::kCells, &type, &cell_size));
  if (handle.get() < 0) return {};
  std::vector<float> cells(static_cast<std::size_t>(window.m_Rows) * window.m_Cols);
  for (int row = 0; row < window.m_Rows; ++row) {
    if (CGIO::GetWindowRowFloat(handle.get(), row, cells.data() + row * window.m_Cols) < 0) return {};
  }
  return cells;
}

// Truncated to an integer, -9999.5 becomes -9999, the block's integer missing value.
std::shared_ptr<CVtrPk_BlockOp> BlockRequest(int32_t type, int32_t row, int32_t col,
                                             int32_t rows, int32_t cols) {
  return testing_support::BlockPacket("", type, row, col, rows, cols, -9999, -9999.5f);
}

void LayerTest::SetUp() {
  std::string why;
  // The skip leaves only this SetUp, so a derived one must check IsSkipped() before using the
  // window.
  if (!LibraryReady(&why)) GTEST_SKIP() << why;
  SetWindow(kRows, kCols, 100, 200, 10);
}

void LayerTest::TearDown() { ::unsetenv("FAKE_GRIDIO_FAIL_PUT_ROW"); }

}  // namespace memgrid_test
}  // namespace vantrel
