/*
 * Stores and reads back whole grids through the raster library, and talks to a server over plain
 * loopback sockets. WriteGrid and ReadGrid each turn a GridShape into a box, set the process-wide
 * access window from it and then move one row at a time, all under one mutex. Neither runs the
 * library's setup, so the stress test calls LibraryReady first. The socket helpers share no state:
 * the caller owns the descriptor from ConnectLoopback and passes it to SendAll and WaitForClose.
 */
#include "tests/stress/stress_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>

#include <boost/filesystem.hpp>

#include "gridio/gridio.h"

namespace vantrel {
namespace stress {
namespace {

// The library's window is process-wide: one grid at a time.
std::mutex& LibraryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Lower-left corner, then upper-right: the default 128 x 128 shape with cells of 10 from (0, 0)
// gives 0, 0, 1280, 1280.
void Box(const GridShape& shape, double* box) {
  box[0] = shape.x_ll;
  box[1] = shape.y_ll;
  box[2] = shape.x_ll + shape.cols * shape.cell_size;
  box[3] = shape.y_ll + shape.rows * shape.cell_size;
}

}  // namespace

bool LibraryReady() {
  // The static keeps the first outcome, so a failed setup is not tried again in this process.
  static const bool ready = GridIOSetup() > 0;
  return ready;
}

bool WriteGrid(const std::string& path, int cell_type, const GridShape& shape, const Cells& cells) {
  // Held until return: another thread setting its own window between the rows would change what a
  // row number refers to.
  std::lock_guard<std::mutex> lock(LibraryMutex());
  boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
  double box[4], out_box[4];
  Box(shape, box);
  if (AccessWindowSet(box, shape.cell_size, out_box) < 0) return false;
  const int handle = CellLayerCreate(path.c_str(), 2, 1, cell_type, shape.cell_size, box);
  if (handle < 0) return false;
  bool ok = true;
  std::vector<int32_t> ints(shape.cols);
  std::vector<float> floats(shape.cols);
  for (int r = 0; r < shape.rows && ok; ++r) {
    for (int c = 0; c < shape.cols; ++c) {
      ints[c] = static_cast<int32_t>(cells[r * shape.cols + c]);
      floats[c] = static_cast<float>(cells[r * shape.cols + c]);
    }
    // The cast gives both branches the common type const void*; an int pointer and a float pointer
    // have none.
    const void* row = cell_type == 1 ? static_cast<const void*>(ints.data()) : floats.data();
    ok = PutWindowRow(handle, r, row) >= 0;
  }
  // The close comes first in the condition so that it also runs after a failed row; a failed close
  // makes the result false too.
  return CellLyrClose(handle) >= 0 && ok;
}

bool ReadGrid(const std::string& path, const GridShape& shape, Cells* cells, std::string* why) {
  std::lock_guard<std::mutex> lock(LibraryMutex());
  double box[4], out_box[4];
  Box(shape, box);
  if (AccessWindowSet(box, shape.cell_size, out_box) < 0) {
    *why = "the window is refused";
    return false;
  }
  int cell_type = 0;
  double cell_size = 0;
  const int handle = CellLayerOpen(path.c_str(), 1, 1, &cell_type, &cell_size);
  if (handle < 0) {
    *why = "the grid does not open: " + path;
    return false;
  }
  // Widened before multiplying, so the product is not computed in int. Cells from a failed row
  // onwards stay 0.
  cells->assign(static_cast<std::size_t>(shape.rows) * shape.cols, 0);
  std::vector<int> ints(shape.cols);
  std::vector<float> floats(shape.cols);
  bool ok = true;
  for (int r = 0; r < shape.rows && ok; ++r) {
    // The type is the one the open reported, not one the caller passed.
    ok = cell_type == 1 ? GetWindowRowInt(handle, r, ints.data()) >= 0
                        : GetWindowRowFloat(handle, r, floats.data()) >= 0;
    for (int c = 0; c < shape.cols && ok; ++c) {
      // Each branch on its own: in one conditional the integer would become a float first.
      if (cell_type == 1) {
        (*cells)[r * shape.cols + c] = ints[c];
      } else {
        (*cells)[r * shape.cols + c] = floats[c];
      }
    }
    if (!ok) *why = "row " + std::to_string(r) + " does not read";
  }
  CellLyrClose(handle);
  return ok;
}

std::shared_ptr<CVtrPk_BlockOp> BlockRequest(ActionID id, const std::string& grid, int cell_type,
                                             int row, int col, int rows, int cols) {
  auto block = testing_support::BlockPacket(grid, cell_type, row, col, rows, cols, -9999, -9999.0f);
  block->m_Transparency = 0;
  return testing_support::AsRequest(block, id, "stress");
}

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by default
    // end the whole test process. A short send just moves the offset on.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool WaitForClose(int fd, int timeout_ms) {
  // Fixed once, so incoming data and interrupted polls do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    // The cast drops fractions, so less than one millisecond left already counts as timed out.
    if (left <= 0) return false;
    pollfd poller{fd, POLLIN, 0};
    const int ready = poll(&poller, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // Received bytes are dropped and the wait goes on; end of stream or a real error counts as
    // closed.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

double ResidentMiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives this figure in kB, so 204800 becomes 200 MiB; stod skips the leading blanks
    // and stops at the unit.
    if (line.compare(0, 6, "VmRSS:") == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

}  // namespace stress
}  // namespace vantrel
