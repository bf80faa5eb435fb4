/*
 * Builds typed request packets, sends them to the running server and hands back the answers in the
 * same packet class. Requests pass through Ask, which stamps the common fields and relies on the
 * inherited Send. GridOp and Block only build a packet: the test fills in the cells and sends it
 * through Ask itself. A window has to be in force before a grid is created or cells are moved, so
 * tests begin with MakeWindow or an AccWndSet request. Cell type 1 goes with the INT vectors and 2
 * with the FLT vectors, both row by row.
 */
#pragma once
// Helpers for end-to-end tests on grids and cells: typed requests to the real server, stored
// grids made through it, and runs of the `corvane` program against it.

#include <cfloat>
#include <memory>
#include <string>
#include <vector>

#include "protocol/packets.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/request_packets.h"

namespace vantrel {
namespace e2e {

// One above the smallest int32_t, which is -2147483648.
constexpr int32_t kMissingInt = -2147483647;
// The lowest finite float. Unlike a NaN it equals itself, so tests can compare missing cells with
// ==.
constexpr float kMissingFloat = -FLT_MAX;

class GridServerTest : public ServerTest {
 protected:
  // Sends `packet` as a request of `id`; the response cast back to T (null on a failed exchange).
  template <class T>
  std::shared_ptr<T> Ask(std::shared_ptr<T> packet, ActionID id) {
    // The caller's own packet is changed here, since the pointer is shared.
    packet->m_ActionID = id;
    packet->m_ActionType = atRequest;
    packet->m_Signature = g_Signature;
    packet->m_ClientText = "e2e";
    // The cast gives null when the answer is of another packet class.
    auto response = std::dynamic_pointer_cast<T>(Send(*packet));
    EXPECT_TRUE(response) << "no answer of the request's class";
    // The request stands in for a missing answer, so callers can read fields at once without a
    // null check. The failure is already recorded, and the fields read are then the ones that were
    // sent.
    return response ? response : packet;
  }

  // Rows come before columns, but x before y. The default corner and cell size equal those of
  // WriteFloatGrid and WriteIntGrid, so a window and a grid made with defaults line up.
  std::shared_ptr<CVtrPk_AccWndMake> MakeWindow(int rows, int cols, double x_ll = 1000,
                                                double y_ll = 2000, double cell_size = 10) {
    auto packet = std::make_shared<CVtrPk_AccWndMake>();
    packet->m_GrdCountY = rows;
    packet->m_GrdCountX = cols;
    packet->m_CoordXLL = x_ll;
    packet->m_CoordYLL = y_ll;
    packet->m_CellSize = cell_size;
    return Ask(packet, AccWndMake);
  }

  // Creates `name` in the window in force and writes `cells` (row-major) into it.
  ErrorCode WriteFloatGrid(const std::string& name, const std::vector<float>& cells, int rows,
                           int cols, double x_ll = 1000, double y_ll = 2000, double cell_size = 10) {
    // The name has to be new: an error from the creation, such as ErrGridAlreadyExists, is
    // returned as it is and no cells are sent.
    if (ErrorCode code = CreateGrid(name, 2); code != ErrNone) return code;
    auto write = GridOp(name, rows, cols, x_ll, y_ll, cell_size, 2);
    write->m_GrdDataFLT.assign(cells.begin(), cells.end());
    return Ask(write, GridWrite)->m_ErrorCode;
  }
  ErrorCode WriteIntGrid(const std::string& name, const std::vector<int32_t>& cells, int rows,
                         int cols, double x_ll = 1000, double y_ll = 2000, double cell_size = 10) {
    if (ErrorCode code = CreateGrid(name, 1); code != ErrNone) return code;
    auto write = GridOp(name, rows, cols, x_ll, y_ll, cell_size, 1);
    write->m_GrdDataINT.assign(cells.begin(), cells.end());
    return Ask(write, GridWrite)->m_ErrorCode;
  }

  ErrorCode CreateGrid(const std::string& name, int type) {
    auto create = std::make_shared<CVtrPk_GridCreate>();
    create->m_GridName = name;
    create->m_GrdCellType = type;
    return Ask(create, GridCreate)->m_ErrorCode;
  }

  // The cells are left empty. The caller adds rows * cols of them to the vector that matches
  // `type` and may replace the missing values before sending.
  std::shared_ptr<CVtrPk_GridOp> GridOp(const std::string& name, int rows, int cols, double x_ll,
                                        double y_ll, double cell_size, int type) {
    auto packet = std::make_shared<CVtrPk_GridOp>();
    packet->m_GridName = name;
    packet->m_GrdCellType = type;
    packet->m_GrdCountY = rows;
    packet->m_GrdCountX = cols;
    packet->m_CoordXLL = x_ll;
    packet->m_CoordYLL = y_ll;
    packet->m_CellSize = cell_size;
    packet->m_MissingINT = kMissingInt;
    packet->m_MissingFLT = kMissingFloat;
    return packet;
  }

  // Sends neither extent nor type, which the caller reads from the answer. The two missing values
  // are what the answer holds in place of missing cells.
  std::shared_ptr<CVtrPk_GridOp> Load(const std::string& name, int32_t missing_int = kMissingInt,
                                      float missing_float = kMissingFloat) {
    auto packet = std::make_shared<CVtrPk_GridOp>();
    packet->m_GridName = name;
    packet->m_MissingINT = missing_int;
    packet->m_MissingFLT = missing_float;
    return Ask(packet, GridLoad);
  }

  // Note the order of the arguments: `type` comes last here but second in BlockPacket. Leaving it
  // at 0 suits a load that takes the stored type.
  std::shared_ptr<CVtrPk_BlockOp> Block(const std::string& name, int row, int col, int rows,
                                        int cols, int type = 0) {
    return testing_support::BlockPacket(name, type, row, col, rows, cols, kMissingInt,
                                        kMissingFloat);
  }

  std::shared_ptr<CVtrPk_GridDescribe> Describe(const std::string& name) {
    auto packet = std::make_shared<CVtrPk_GridDescribe>();
    packet->m_GridName = name;
    return Ask(packet, GridDescribe);
  }

  // Runs `corvane --port PORT args...`.
  testing_support::RunResult Corvane(const std::vector<std::string>& args) {
    // The port goes first, so `args` may begin with another general option such as --json or with
    // the command itself.
    std::vector<std::string> all = {"--port", std::to_string(m_Options.port)};
    all.insert(all.end(), args.begin(), args.end());
    return testing_support::RunProgram(testing_support::BinDir() + "/corvane", all, {}, "", 60000);
  }

  // The form in which the server names grids in its answers. The path is only put together and
  // need not exist.
  std::string Abs(const std::string& name) const {
    return boost::filesystem::absolute(m_Root).string() + "/" + name;
  }
};

// A command line for a test's trace: the arguments separated by blanks.
inline std::string Joined(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += a + " ";
  return line;
}

// Row-major float cells 0.5 * (r * cols + c), every seventh one missing.
inline std::vector<float> Ramp(int rows, int cols) {
  std::vector<float> cells(static_cast<std::size_t>(rows) * cols);
  // The index runs on across rows, so in a 3 x 4 grid the missing cells are row 0, column 3 and
  // row 2, column 2. Multiples of 0.5 are exact in binary for grids of this size, which allows
  // comparison with ==.
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = i % 7 == 3 ? kMissingFloat : 0.5f * i;
  return cells;
}

}  // namespace e2e
}  // namespace vantrel
