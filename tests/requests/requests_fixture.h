#pragma once
// In-process fixture for the request handlers: a CVtrIO over a fresh root folder (with a sibling
// folder outside it for decoys), the built raster library loaded once per process, and helpers
// that make stored grids and send requests. The facade, the window and the cache are
// process-wide, so every test starts from no window, an empty cache and solid mode.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/layer_cache.h"
#include "protocol/archive.h"
#include "protocol/packets.h"
#include "requests/request_processor.h"
#include "storage/gio.h"
#include "tests/support/grid_fixture.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace requests_test {

namespace fs = std::filesystem;

// The raster library, loaded once for the whole test program; null when it is not built.
inline CGIO_Holder* Library() {
  static std::unique_ptr<CGIO_Holder> holder = [] {
    const std::string path = testing_support::BinDir() + "/libcorvane_gridio.so";
    if (!fs::exists(path)) return std::unique_ptr<CGIO_Holder>();
    setenv("VTR_GRIDIO_LIB", path.c_str(), 1);
    return std::make_unique<CGIO_Holder>();
  }();
  return holder && holder->IsReady() ? holder.get() : nullptr;
}

// Sets or clears the immutable attribute of a file or folder (needs CAP_LINUX_IMMUTABLE and a
// file system that supports it). True on success.
inline bool SetImmutable(const std::string& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// A grid's geometry and cells for MakeGrid.
struct GridSpec {
  int rows = 4;
  int cols = 5;
  double x_ll = 1000;
  double y_ll = 2000;
  double cell_size = 10;
  int cell_type = 2;
  std::vector<float> floats;  // rows x cols when cell_type is 2 (empty: all missing)
  std::vector<int> ints;      // rows x cols when cell_type is 1
};

class RequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Library() == nullptr) GTEST_SKIP() << "the raster library libcorvane_gridio.so is not built";
    m_Root = m_Temp.Sub("root");
    m_Outside = m_Temp.Sub("outside");
    fs::create_directories(m_Root);
    fs::create_directories(m_Outside);
    ResetFacade();
    m_IO = std::make_unique<CVtrIO>(m_Root, IOMode(), nullptr);
  }
  void TearDown() override {
    for (const std::string& path : m_Immutable) SetImmutable(path, false);
    CLayerCache::SetAvailableRamSource(nullptr);
  }
  virtual int32_t IOMode() const { return 1; }

  // No window, empty cache, solid mode, the facade's root folder empty.
  void ResetFacade() {
    CLayerCache::SetAvailableRamSource(nullptr);
    if (CLayerCache::IsHollowMode()) {
      CLayerCache::SetAvailableRamSource([] { return 100000u; });
      CLayerCache::SetAccessWindow(m_Root, 1, 1, 0, 0, 1, true);
      CLayerCache::SetAvailableRamSource(nullptr);
    }
    CLayerCache::ClearCache();
    CGIO::AccessWindow().Clear();
    CGIO::RootFolder().clear();
  }

  // Writes a grid at `path` (anywhere, also outside the root) through the raster library.
  void MakeGrid(const std::string& path, const GridSpec& spec) {
    CGIO::SetConfinementRoot("");
    fs::create_directories(fs::path(path).parent_path());
    const double box[4] = {spec.x_ll, spec.y_ll, spec.x_ll + spec.cols * spec.cell_size,
                           spec.y_ll + spec.rows * spec.cell_size};
    double out_box[4];
    ASSERT_GE(CGIO::AccessWindowSet(box, spec.cell_size, out_box), 0);
    std::vector<float> missing;
    if (spec.cell_type != 1 && spec.floats.empty()) {
      missing.assign(static_cast<std::size_t>(spec.rows) * spec.cols, CGIO::MissingFloat());
    }
    const void* cells = spec.cell_type == 1   ? static_cast<const void*>(spec.ints.data())
                        : spec.floats.empty() ? missing.data()
                                              : spec.floats.data();
    const std::string error = testing_support::WriteLibraryGrid(
        path, spec.cell_type, spec.cell_size, box, spec.rows, spec.cols, cells);
    ASSERT_TRUE(error.empty()) << error;
    // The library's window is the server's too: put back the one in force.
    const CGridWindow& window = CGIO::AccessWindow();
    if (window.IsSet()) CGIO::AccessWindowSet(window.m_Box, window.m_CellSize, out_box);
    CGIO::SetConfinementRoot(fs::absolute(m_Root).string());
  }

  // A float grid whose cell (r, c) is 100 r + c, with cell (1, 1) missing.
  GridSpec FloatSpec() const {
    GridSpec spec;
    for (int r = 0; r < spec.rows; ++r) {
      for (int c = 0; c < spec.cols; ++c) spec.floats.push_back(100.0f * r + c);
    }
    spec.floats[1 * spec.cols + 1] = CGIO::MissingFloat();
    return spec;
  }
  // An integer grid whose cell (r, c) is 10 r + c, with cell (0, 2) missing.
  GridSpec IntSpec() const {
    GridSpec spec;
    spec.cell_type = 1;
    for (int r = 0; r < spec.rows; ++r) {
      for (int c = 0; c < spec.cols; ++c) spec.ints.push_back(10 * r + c);
    }
    spec.ints[2] = CGIO::MissingInt();
    return spec;
  }

  // Sends `packet` as a request of `id` and returns the response cast back to T.
  template <class T>
  std::shared_ptr<T> Send(std::shared_ptr<T> packet, ActionID id) {
    packet->m_ActionID = id;
    packet->m_ActionType = atRequest;
    packet->m_Signature = g_Signature;
    std::string error;
    PacketPtr response = m_IO->ProcessRequest(packet, &error);
    return std::dynamic_pointer_cast<T>(response);
  }

  // `response` as the client decodes it from the wire, with cells lent to it in its arrays.
  template <class T>
  static std::shared_ptr<T> Received(const std::shared_ptr<T>& response) {
    PacketPtr back;
    std::string why;
    const std::string bytes = EncodePacket(PacketPtr(response));
    EXPECT_TRUE(DecodePacket(bytes.data(), bytes.size(), &back, &why)) << why;
    return std::dynamic_pointer_cast<T>(back);
  }

  // Sets the window to the described grid's geometry; the setup's code.
  ErrorCode MakeWindow(const GridSpec& spec) {
    auto packet = std::make_shared<CVtrPk_AccWndMake>();
    packet->m_GrdCountY = spec.rows;
    packet->m_GrdCountX = spec.cols;
    packet->m_CoordXLL = spec.x_ll;
    packet->m_CoordYLL = spec.y_ll;
    packet->m_CellSize = spec.cell_size;
    return Send(packet, AccWndMake)->m_ErrorCode;
  }

  // Marks `path` immutable for the rest of the test; skips the test when that is impossible.
  bool Freeze(const std::string& path) {
    if (!SetImmutable(path, true)) return false;
    m_Immutable.push_back(path);
    return true;
  }

  std::string Abs(const std::string& name) const { return fs::absolute(m_Root).string() + "/" + name; }

  testing_support::TempDir m_Temp;
  std::string m_Root;
  std::string m_Outside;
  std::unique_ptr<CVtrIO> m_IO;
  std::vector<std::string> m_Immutable;
};

}  // namespace requests_test
}  // namespace vantrel
