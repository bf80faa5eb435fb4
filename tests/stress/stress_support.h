#pragma once
// Helpers shared by the stress and fault tests: stored grids written and read cell by cell
// through the raster library (linked into the test, with its own access window), request
// packets, and raw loopback sockets for frames cut short and connections left idle.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/packets.h"
#include "tests/support/request_packets.h"

namespace vantrel {
namespace stress {

// The geometry every test grid shares (so that one access window fits them all).
struct GridShape {
  int rows = 128;
  int cols = 128;
  double x_ll = 0;
  double y_ll = 0;
  double cell_size = 10;
};

// Stored cells of one grid, row-major, as 64-bit floats (exact for both cell types' patterns).
using Cells = std::vector<double>;

// Loads the raster library into this process (once). False when it does not initialise.
bool LibraryReady();
// Writes a grid of `cell_type` (1 integer, 2 float) with `cells` at `path`. False on failure.
bool WriteGrid(const std::string& path, int cell_type, const GridShape& shape, const Cells& cells);
// Reads every cell of the grid at `path` through a window of `shape`; false (with *why) when the
// grid does not open or a row does not read.
bool ReadGrid(const std::string& path, const GridShape& shape, Cells* cells, std::string* why);

// A request of `T` with the protocol signature and action `id`.
template <class T>
std::shared_ptr<T> Request(ActionID id) {
  return testing_support::Request<T>(id, "stress");
}

// A block request on `grid` at window row/column (`row`, `col`) of `rows` x `cols` cells.
std::shared_ptr<CVtrPk_BlockOp> BlockRequest(ActionID id, const std::string& grid, int cell_type,
                                             int row, int col, int rows, int cols);

// A connected loopback socket (-1 on failure); the caller closes it.
int ConnectLoopback(uint16_t port);
// Sends all of `bytes`; false on an error.
bool SendAll(int fd, const std::string& bytes);
// Waits at most `timeout_ms` for the peer to close; true when it did (end of stream or reset).
bool WaitForClose(int fd, int timeout_ms);

// Resident memory (VmRSS) of process `pid` in MiB; -1 when it cannot be read.
double ResidentMiB(int pid);

}  // namespace stress
}  // namespace vantrel
