#include "gdal_driver/server_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "client/refusal.h"

namespace vantrel {
namespace gdal_driver {
namespace {

// Cells of a block answer into `cells`: the array of `cell_type`, which must hold `count`.
template <class Cells>
bool CopyCells(const Cells& from, std::size_t count, void* cells) {
  if (from.size() != count) return false;
  std::memcpy(cells, from.data(), count * 4);
  return true;
}

}  // namespace

void RunAtOnce(const std::vector<std::function<void()>>& jobs) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> unstarted;
  for (std::size_t i = 1; i < jobs.size(); ++i) {
    try {
      threads.emplace_back(jobs[i]);
    } catch (const std::system_error&) {
      unstarted.push_back(i);
    }
  }
  if (!jobs.empty()) jobs[0]();
  for (std::size_t i : unstarted) jobs[i]();
  for (std::thread& thread : threads) thread.join();
}

ServerSession::ServerSession(std::string host, uint16_t port, int timeout_ms) {
  m_Options.host = std::move(host);
  m_Options.port = port;
  m_Options.timeout_ms = timeout_ms;
}

template <class T>
bool ServerSession::Exchange(std::shared_ptr<T> request, ActionID id, const std::string& grid,
                             std::shared_ptr<T>* response, int32_t accepted) {
  request->m_Signature = g_Signature;
  request->m_ClientText = "gdal";
  request->m_ActionID = id;
  request->m_ActionType = atRequest;
  m_Code = ErrNone;
  const std::string server = m_Options.host + ":" + std::to_string(m_Options.port) + ": ";
  CVtrClient client(m_Options);
  PacketPtr answer;
  std::string error;
  if (!client.Exchange(*request, &answer, &error)) {
    // The client's text starts with host:port already.
    m_Error = (grid.empty() ? "server " : "grid '" + grid + "' on ") + error;
    return false;
  }
  *response = std::dynamic_pointer_cast<T>(answer);
  if (!*response) {
    m_Code = answer ? answer->m_ErrorCode : ErrUnknown;
    m_Error = server + "the server answered with an unexpected packet (" + ErrorText(m_Code) + ")";
    return false;
  }
  m_Code = (*response)->m_ErrorCode;
  if (m_Code == ErrNone || m_Code == accepted) return true;
  RefusalSubject subject;
  subject.grid = grid;
  subject.folder = id == GridList;
  m_Error = server + RefusalText(id, m_Code, subject);
  return false;
}

bool ServerSession::GetWindow(Window* window, bool* have) {
  std::shared_ptr<CVtrPk_AccWndGet> r;
  if (!Exchange(std::make_shared<CVtrPk_AccWndGet>(), AccWndGet, "", &r, ErrGridNoAccessWindow))
    return false;
  *have = r->m_ErrorCode == ErrNone;
  if (*have) *window = WindowOf(*r);
  return true;
}

bool ServerSession::SetWindowFromGrid(const std::string& grid, Window* window) {
  auto request = std::make_shared<CVtrPk_AccWndSet>();
  request->m_GridName = grid;
  std::shared_ptr<CVtrPk_AccWndSet> r;
  if (!Exchange(request, AccWndSet, grid, &r, ErrGridAccessWindowExists)) return false;
  *window = WindowOf(*r);
  return true;
}

bool ServerSession::MakeWindow(const Window& asked, Window* window) {
  std::shared_ptr<CVtrPk_AccWndMake> r;
  if (!Exchange(WindowMakeRequest(asked), AccWndMake, "", &r, ErrGridAccessWindowExists)) return false;
  *window = WindowOf(*r);
  return true;
}

bool ServerSession::Describe(const std::string& grid, CVtrPk_GridDescribe* description) {
  auto request = std::make_shared<CVtrPk_GridDescribe>();
  request->m_GridName = grid;
  std::shared_ptr<CVtrPk_GridDescribe> r;
  if (!Exchange(request, GridDescribe, grid, &r)) return false;
  *description = *r;
  return true;
}

bool ServerSession::List(std::vector<std::string>* grids) {
  std::shared_ptr<CVtrPk_GridList> r;
  if (!Exchange(std::make_shared<CVtrPk_GridList>(), GridList, "", &r)) return false;
  *grids = r->m_GridNames;
  return true;
}

bool ServerSession::Create(const std::string& grid, int32_t cell_type) {
  auto request = std::make_shared<CVtrPk_GridCreate>();
  request->m_GridName = grid;
  request->m_GrdCellType = cell_type;
  std::shared_ptr<CVtrPk_GridCreate> r;
  return Exchange(request, GridCreate, grid, &r);
}

bool ServerSession::Kill(const std::string& grid) {
  auto request = std::make_shared<CVtrPk_GridKill>();
  request->m_GridName = grid;
  std::shared_ptr<CVtrPk_GridKill> r;
  return Exchange(request, GridKill, grid, &r);
}

bool ServerSession::LoadBlock(const std::string& grid, int32_t row, int32_t col, int32_t rows,
                              int32_t cols, int32_t cell_type, void* cells, double* cell_size) {
  std::shared_ptr<CVtrPk_BlockOp> r;
  if (!Exchange(BlockRequest(grid, row, col, rows, cols, cell_type), BlockLoad, grid, &r))
    return false;
  *cell_size = r->m_CellSize;
  const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  const bool copied = cell_type == 1 ? CopyCells(r->m_BlkDataINT, count, cells)
                                     : CopyCells(r->m_BlkDataFLT, count, cells);
  if (!copied) {
    m_Error = m_Options.host + ":" + std::to_string(m_Options.port) + ": grid '" + grid +
              "': the server answered a block of another size than asked for";
  }
  return copied;
}

bool ServerSession::LoadBlocks(const std::string& grid, int32_t cell_type,
                               std::vector<BlockPart>* parts) {
  if (parts->size() == 1) {
    BlockPart& p = parts->front();
    return LoadBlock(grid, p.row, p.col, p.rows, p.cols, cell_type, p.cells, &p.cell_size);
  }
  // Each part on a session of its own: the error text and code are per session.
  std::vector<ServerSession> sessions(parts->size(), *this);
  std::vector<char> done(parts->size(), 0);
  std::vector<std::function<void()>> jobs;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    jobs.emplace_back([&, i] {
      BlockPart& p = (*parts)[i];
      done[i] = sessions[i].LoadBlock(grid, p.row, p.col, p.rows, p.cols, cell_type, p.cells,
                                      &p.cell_size)
                    ? 1
                    : 0;
    });
  }
  RunAtOnce(jobs);
  for (std::size_t i = 0; i < parts->size(); ++i) {
    if (done[i] == 0) {
      m_Error = sessions[i].m_Error;
      m_Code = sessions[i].m_Code;
      return false;
    }
  }
  return true;
}

bool ServerSession::WriteBlock(const std::string& grid, int32_t row, int32_t col, int32_t rows,
                               int32_t cols, int32_t cell_type, const void* cells,
                               double* cell_size) {
  auto request = BlockRequest(grid, row, col, rows, cols, cell_type);
  const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  if (cell_type == 1) {
    const int32_t* from = static_cast<const int32_t*>(cells);
    request->m_BlkDataINT.assign(from, from + count);
  } else {
    const float* from = static_cast<const float*>(cells);
    request->m_BlkDataFLT.assign(from, from + count);
  }
  std::shared_ptr<CVtrPk_BlockOp> r;
  if (!Exchange(request, BlockWrite, grid, &r)) return false;
  *cell_size = r->m_CellSize;
  return true;
}

}  // namespace gdal_driver
}  // namespace vantrel
