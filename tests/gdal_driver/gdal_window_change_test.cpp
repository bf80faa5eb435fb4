// A dataset keeps the geometry it was opened in. On a server in I/O mode 2 another client may
// move the access window while the dataset is open: every later read gives the cells of the
// dataset's own geometry, or fails; every later write lands where the dataset says, or fails.
// Never the other geometry's cells without an error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/gdal_driver/gdal_fixture.h"

namespace vantrel {
namespace gdal_test {
namespace {

// The dataset's grid: 256 x 256 cells of 60 m.
const GridSpec kOpened{2, 256, 256, 500000, 4000000, 60};

struct MoveCase {
  const char* label;
  GridSpec other;  // the grid whose extent another client makes the window
};

const MoveCase kMoves[] = {
    // Another cell size: a block answer's cell size differs from the dataset's.
    {"finer_cells", {2, 300, 200, 502000, 4003000, 30}},
    // The same cell size and shape, moved by 40 cells: only the window's corner tells.
    {"same_cells_moved", {2, 256, 256, 502400, 4002400, 60}},
};

class GdalWindowChangeTest : public GdalDriverTest,
                             public ::testing::WithParamInterface<MoveCase> {
 protected:
  std::map<std::string, std::string> Environment() override { return {{"VTR_IO_MODE", "2"}}; }

  GDALDatasetH OpenGrid(const std::string& grid, bool update) {
    RegisterDrivers();
    const char* options[] = {"BLOCKXSIZE=64", "BLOCKYSIZE=64", nullptr};
    return GDALOpenEx(Name(grid).c_str(),
                      GDAL_OF_RASTER | (update ? GDAL_OF_UPDATE : GDAL_OF_READONLY), nullptr,
                      options, nullptr);
  }

  // Another client sets the window from `grid`.
  void MoveWindowTo(const std::string& grid) {
    auto set = std::make_shared<CVtrPk_AccWndSet>();
    set->m_GridName = grid;
    ASSERT_EQ(Ask(set, AccWndSet)->m_ErrorCode, ErrNone);
  }

  // The fixture cells of the opened grid in rows x cols from (row, col).
  static std::vector<double> Expected(int row, int col, int rows, int cols) {
    std::vector<double> cells;
    for (int r = row; r < row + rows; ++r)
      for (int c = col; c < col + cols; ++c) cells.push_back(FixtureCell(2, r, c));
    return cells;
  }
};

TEST_P(GdalWindowChangeTest, ReadsGiveTheDatasetsCellsOrFail) {
  WriteGrid("opened", kOpened);
  WriteGrid("other", GetParam().other);
  GDALDatasetH dataset = OpenGrid("opened", false);
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);

  struct ReadCase {
    const char* label;
    int row, col, rows, cols;
    int buffer_rows, buffer_cols;  // other than rows x cols: read at another resolution
  };
  // GDAL's cache is dropped before each read, so that every read goes to the server.
  const ReadCase reads[] = {
      {"one block", 0, 0, 64, 64, 64, 64},
      {"part of a block", 70, 10, 20, 30, 20, 30},
      {"several blocks", 64, 64, 192, 192, 192, 192},
      {"whole raster", 0, 0, 256, 256, 256, 256},
      {"several blocks at a third of the resolution", 30, 20, 200, 150, 67, 50},
  };
  for (const ReadCase& read : reads) {
    SCOPED_TRACE(read.label);
    // GDAL's cache of the band is dropped, so that every read goes to the server.
    GDALFlushRasterCache(band);
    MoveWindowTo("other");
    std::vector<double> cells(static_cast<std::size_t>(read.buffer_rows) * read.buffer_cols);
    CPLPushErrorHandler(CPLQuietErrorHandler);
    const CPLErr result =
        GDALRasterIO(band, GF_Read, read.col, read.row, read.cols, read.rows, cells.data(),
                     read.buffer_cols, read.buffer_rows, GDT_Float64, 0, 0);
    const std::string message = CPLGetLastErrorMsg();
    CPLPopErrorHandler();
    EXPECT_EQ(GDALGetRasterXSize(dataset), kOpened.cols);
    EXPECT_EQ(GDALGetRasterYSize(dataset), kOpened.rows);
    if (result == CE_None) {
      // The same read of the grid's own file gives the cells of the dataset's geometry.
      GDALDatasetH file = GDALOpen((m_Root + "/opened/grid.tif").c_str(), GA_ReadOnly);
      ASSERT_NE(file, nullptr);
      std::vector<double> expected(cells.size());
      ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(file, 1), GF_Read, read.col, read.row, read.cols,
                             read.rows, expected.data(), read.buffer_cols, read.buffer_rows,
                             GDT_Float64, 0, 0),
                CE_None);
      GDALClose(file);
      EXPECT_EQ(FirstDifference(cells, expected), -1);
    } else {
      EXPECT_NE(message.find("window"), std::string::npos) << message;
    }
  }
  GDALClose(dataset);
}

TEST_P(GdalWindowChangeTest, WritesLandWhereTheDatasetSaysOrFail) {
  WriteGrid("opened", kOpened);
  WriteGrid("other", GetParam().other);
  GDALDatasetH dataset = OpenGrid("opened", true);
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  MoveWindowTo("other");

  // One whole block at (64, 128), written and sent to the server.
  const int row = 64, col = 128, side = 64;
  std::vector<float> patch(side * side);
  for (int i = 0; i < side * side; ++i) patch[i] = 7000.0f + i;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const CPLErr written = GDALRasterIO(band, GF_Write, col, row, side, side, patch.data(), side,
                                      side, GDT_Float32, 0, 0);
  GDALFlushCache(dataset);
  const std::string message = CPLGetLastErrorMsg();
  GDALClose(dataset);
  CPLPopErrorHandler();

  // Seen through the dataset's own geometry, the grid holds the patch where it was written and
  // its own cells everywhere else; or, when the write failed, its own cells alone.
  MoveWindowTo("opened");
  std::vector<double> expected = Expected(0, 0, kOpened.rows, kOpened.cols);
  const std::vector<double> stored = ServerBlock("opened", 0, 0, kOpened.rows, kOpened.cols);
  if (stored == expected) {
    EXPECT_FALSE(written == CE_None && message.empty())
        << "the write was reported done, but the grid is unchanged";
    return;
  }
  for (int r = 0; r < side; ++r)
    for (int c = 0; c < side; ++c)
      expected[static_cast<std::size_t>(row + r) * kOpened.cols + col + c] = patch[r * side + c];
  EXPECT_EQ(FirstDifference(stored, expected), -1);
}

// A loopback port whose connections are passed on, one at a time, to the port of the moment:
// a server "restarted" in another window is another server behind the same address.
class SwitchingProxy {
 public:
  explicit SwitchingProxy(uint16_t target) : m_Target(target) {
    m_Listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    bind(m_Listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(m_Listen, reinterpret_cast<sockaddr*>(&address), &length);
    m_Port = ntohs(address.sin_port);
    listen(m_Listen, 16);
    m_Thread = std::thread([this] { Serve(); });
  }
  ~SwitchingProxy() {
    m_Stop = true;
    shutdown(m_Listen, SHUT_RDWR);
    m_Thread.join();
    close(m_Listen);
  }
  uint16_t port() const { return m_Port; }
  void SetTarget(uint16_t target) { m_Target = target; }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  void Serve() {
    while (!m_Stop) {
      const int client = accept(m_Listen, nullptr, nullptr);
      if (client < 0) return;
      const int server = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address = Loopback(m_Target);
      if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        Pump(client, server);
      }
      close(server);
      close(client);
    }
  }

  // Passes bytes both ways until both sides have closed (at most 10 s).
  static void Pump(int a, int b) {
    bool open[2] = {true, true};
    char buffer[65536];
    for (int rounds = 0; (open[0] || open[1]) && rounds < 100000; ++rounds) {
      pollfd fds[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                       {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
      if (poll(fds, 2, 10000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = i == 0 ? a : b, to = i == 0 ? b : a;
        const ssize_t n = recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) {
          open[i] = false;
          shutdown(to, SHUT_WR);
          continue;
        }
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t m = send(to, buffer + sent, n - sent, MSG_NOSIGNAL);
          if (m <= 0) return;
          sent += m;
        }
      }
    }
  }

  int m_Listen = -1;
  uint16_t m_Port = 0;
  std::atomic<uint16_t> m_Target;
  std::atomic<bool> m_Stop{false};
  std::thread m_Thread;
};

// A server that keeps its window (I/O mode 1), started again in another one while the dataset
// is open: reads and writes fail and name both windows, and nothing is written.
TEST_F(GdalDriverTest, ServerThatKeepsAnotherWindowIsRefused) {
  WriteGrid("opened", kOpened);
  WriteGrid("other", kMoves[1].other);
  SwitchingProxy proxy(m_Options.port);
  RegisterDrivers();
  const std::string name = "CORVANE:127.0.0.1:" + std::to_string(proxy.port()) + ":opened";
  const char* options[] = {"BLOCKXSIZE=64", "BLOCKYSIZE=64", nullptr};
  GDALDatasetH dataset =
      GDALOpenEx(name.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE, nullptr, options, nullptr);
  ASSERT_NE(dataset, nullptr) << CPLGetLastErrorMsg();
  GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
  std::vector<float> cells(64 * 64);
  ASSERT_EQ(GDALRasterIO(band, GF_Read, 0, 0, 64, 64, cells.data(), 64, 64, GDT_Float32, 0, 0),
            CE_None)
      << CPLGetLastErrorMsg();

  // The second server over the same root, its window set from the other grid.
  std::string error;
  auto second = testing_support::ServerProcess::Start(m_Root, {}, &error);
  ASSERT_TRUE(second) << error;
  ClientOptions to_second = m_Options;
  to_second.port = second->port();
  auto set = std::make_shared<CVtrPk_AccWndSet>();
  set->m_GridName = "other";
  set->m_Signature = g_Signature;
  set->m_ActionID = AccWndSet;
  set->m_ActionType = atRequest;
  ASSERT_EQ(testing_support::ExchangeOrFail(to_second, *set)->m_ErrorCode, ErrNone);
  proxy.SetTarget(second->port());

  struct AccessCase {
    const char* label;
    GDALRWFlag flag;
    int row, col, rows, cols;
  };
  const AccessCase accesses[] = {
      {"block read", GF_Read, 64, 0, 64, 64},
      {"window read", GF_Read, 0, 64, 192, 192},
      {"block write", GF_Write, 128, 128, 64, 64},
  };
  for (const AccessCase& access : accesses) {
    SCOPED_TRACE(access.label);
    std::vector<float> buffer(static_cast<std::size_t>(access.rows) * access.cols, 9000.0f);
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
    CPLErr result = GDALRasterIO(band, access.flag, access.col, access.row, access.cols,
                                 access.rows, buffer.data(), access.cols, access.rows,
                                 GDT_Float32, 0, 0);
    if (result == CE_None && access.flag == GF_Write) result = GDALFlushRasterCache(band);
    const std::string message = CPLGetLastErrorMsg();
    CPLPopErrorHandler();
    EXPECT_NE(result, CE_None);
    EXPECT_TRUE(message.find("cannot be set back") != std::string::npos) << message;
  }
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALClose(dataset);
  CPLPopErrorHandler();
  // The grid is as it was, seen in its own geometry on the first server.
  EXPECT_EQ(FirstDifference(ServerBlock("opened", 0, 0, kOpened.rows, kOpened.cols),
                            [] {
                              std::vector<double> cells;
                              for (int r = 0; r < kOpened.rows; ++r)
                                for (int c = 0; c < kOpened.cols; ++c)
                                  cells.push_back(FixtureCell(2, r, c));
                              return cells;
                            }()),
            -1);
}

INSTANTIATE_TEST_SUITE_P(Moves, GdalWindowChangeTest, ::testing::ValuesIn(kMoves),
                         [](const ::testing::TestParamInfo<MoveCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace gdal_test
}  // namespace vantrel
