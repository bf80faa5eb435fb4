#pragma once
// The fixture of the tests that run the real server: a temporary root with stored grids whose
// cells are known, the server started on it (with environment and resource limits), requests
// sent through the client library, and stored grids checked to be whole.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "client/client.h"
#include "tests/support/exchange.h"
#include "tests/stress/stress_support.h"
#include "tests/support/server_process.h"

namespace vantrel {
namespace stress {

using testing_support::ChildLimits;

// The cell (r, c) of a grid made by ServerTest::MakeGrid, and the one writes put there.
inline double OldCell(int r, int c) { return r * 1000 + c; }
constexpr double kNewCell = 7;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!boost::filesystem::exists(testing_support::BinDir() + "/corvane-server")) {
      GTEST_SKIP() << "bin/corvane-server is not built";
    }
    ASSERT_TRUE(LibraryReady());
    m_Root = m_Temp.Sub("root");
  }

  // A stored integer grid of `shape` whose cell (r, c) is OldCell(r, c).
  void MakeGrid(const std::string& name, const GridShape& shape) {
    Cells cells;
    for (int r = 0; r < shape.rows; ++r) {
      for (int c = 0; c < shape.cols; ++c) cells.push_back(OldCell(r, c));
    }
    ASSERT_TRUE(WriteGrid(m_Root + "/" + name, 1, shape, cells));
  }

  void Start(const std::map<std::string, std::string>& env, const ChildLimits& limits) {
    std::string error;
    m_Server = testing_support::ServerProcess::Start(m_Root, env, limits, &error);
    ASSERT_TRUE(m_Server) << error;
    m_Options.port = m_Server->port();
    m_Options.timeout_ms = 30000;
  }

  PacketPtr Send(const CVtrPacket& request) {
    return testing_support::ExchangeOrFail(m_Options, request);
  }

  bool PingAnswered() {
    CVtrClient client(m_Options);
    PacketPtr response;
    std::string error;
    return client.Exchange(*Request<CVtrPk_PingServer>(PingServer), &response, &error) &&
           response && response->m_ErrorCode == ErrNone;
  }

  void SetWindow(const std::string& grid, bool hollow) {
    auto request = Request<CVtrPk_AccWndSet>(AccWndSet);
    request->m_GridName = grid;
    PacketPtr response = Send(*request);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->m_ErrorCode, ErrNone);
    ASSERT_EQ(dynamic_cast<CVtrPk_AccWndSet&>(*response).m_BlockOnly, hollow);
  }

  // The stored grid holds only its old cells, or only kNewCell: never a mix, never nothing.
  void ExpectWhole(const std::string& name, const GridShape& shape, const char* after) {
    Cells cells;
    std::string why;
    ASSERT_TRUE(ReadGrid(m_Root + "/" + name, shape, &cells, &why)) << after << ": " << why;
    int old_cells = 0, new_cells = 0;
    for (int r = 0; r < shape.rows; ++r) {
      for (int c = 0; c < shape.cols; ++c) {
        const double value = cells[r * shape.cols + c];
        old_cells += value == OldCell(r, c) ? 1 : 0;
        new_cells += value == kNewCell ? 1 : 0;
      }
    }
    const int all = shape.rows * shape.cols;
    EXPECT_TRUE(old_cells == all || new_cells == all)
        << after << ": " << old_cells << " old cells and " << new_cells << " new ones of " << all;
  }

  // The answer's code to `request` (ErrUnknown when nothing came back).
  ErrorCode CodeOf(const CVtrPacket& request) {
    PacketPtr answer = Send(request);
    return answer ? static_cast<ErrorCode>(answer->m_ErrorCode) : ErrUnknown;
  }

  // The names GridList gives for the root, sorted.
  std::vector<std::string> ListedGrids() {
    auto request = Request<CVtrPk_GridList>(GridList);
    PacketPtr answer = Send(*request);
    if (!answer) return {"(no answer)"};
    std::vector<std::string> names = dynamic_cast<CVtrPk_GridList&>(*answer).m_GridNames;
    std::sort(names.begin(), names.end());
    return names;
  }

  // A whole-grid write (GridWrite) or a block write of every cell of `name`, all `value`.
  static std::shared_ptr<CVtrPacket> WriteEverything(const std::string& name,
                                                     const GridShape& shape, bool grid_write,
                                                     int32_t value) {
    const auto count = static_cast<std::size_t>(shape.rows) * shape.cols;
    if (!grid_write) {
      auto block = BlockRequest(BlockWrite, name, 1, 0, 0, shape.rows, shape.cols);
      block->m_BlkDataINT.assign(count, value);
      return block;
    }
    auto write = Request<CVtrPk_GridOp>(GridWrite);
    write->m_GridName = name;
    write->m_GrdCellType = 1;
    write->m_GrdCountY = write->m_GrdCountX = -1;
    write->m_CoordXLL = write->m_CoordYLL = write->m_CellSize = -1;
    write->m_MissingINT = -9999;
    write->m_GrdDataINT.assign(count, value);
    return write;
  }

  testing_support::TempDir m_Temp;
  std::string m_Root;
  std::unique_ptr<testing_support::ServerProcess> m_Server;
  ClientOptions m_Options;
};

}  // namespace stress
}  // namespace vantrel
