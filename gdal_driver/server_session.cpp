/*
 * Carries out the driver's server operations as request packets and checked answers. A single
 * operation fills its request and calls Exchange, which stamps it, sends it with ExchangeAtOnce
 * and has Accept judge the answer. Operations that send several requests together stamp them
 * themselves and have the answers judged one by one. They share m_Options and m_Loop, and Accept
 * overwrites m_Code and usually m_Error, so a caller must read these before its next call.
 */
#include "gdal_driver/server_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "client/refusal.h"

namespace vantrel {
namespace gdal_driver {
namespace {

// Cells of a block answer into `cells`: the array of `cell_type`, which must hold `count`.
template <class Cells>
bool CopyCells(const Cells& from, std::size_t count, void* cells) {
  // The count is checked before copying because the destination has room for exactly that many
  // cells. Integer and float cells both take four bytes, hence the one factor.
  if (from.size() != count) return false;
  std::memcpy(cells, from.data(), count * 4);
  return true;
}

}  // namespace

ServerSession::ServerSession(std::string host, uint16_t port, int timeout_ms) {
  m_Options.host = std::move(host);
  m_Options.port = port;
  m_Options.timeout_ms = timeout_ms;
}

// Every request needs these fields before it is sent. Exchange sets them for single requests;
// DescribeWithWindow and LoadBlocks, which bypass it, call this themselves.
template <class T>
void ServerSession::Stamp(T* request, ActionID id) {
  request->m_Signature = g_Signature;
  request->m_ClientText = "gdal";
  request->m_ActionID = id;
  request->m_ActionType = atRequest;
}

// Judges an answer in three steps: whether the exchange worked, whether the packet is of the
// expected type, and whether the server agreed. One refusal code, `accepted`, may count as
// success; the caller then reads m_ErrorCode in the response to tell the two apart.
template <class T>
bool ServerSession::Accept(const ExchangeJob& job, ActionID id, const std::string& grid,
                           std::shared_ptr<T>* response, int32_t accepted) {
  m_Code = ErrNone;
  if (job.failure != ClientFailure::kNone) {
    // The client's text starts with host:port already.
    m_Error = (grid.empty() ? "server " : "grid '" + grid + "' on ") + job.error;
    return false;
  }
  const std::string server = m_Options.host + ":" + std::to_string(m_Options.port) + ": ";
  *response = std::dynamic_pointer_cast<T>(job.response);
  // The cast gives null both for a missing response and for a packet of another type; ErrUnknown
  // stands in for the code when there is no packet to take it from.
  if (!*response) {
    m_Code = job.response ? job.response->m_ErrorCode : ErrUnknown;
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

// The job holds only a plain pointer to the request. The shared pointer passed by value keeps the
// packet alive until ExchangeAtOnce returns.
template <class T>
bool ServerSession::Exchange(std::shared_ptr<T> request, ActionID id, const std::string& grid,
                             std::shared_ptr<T>* response, int32_t accepted) {
  Stamp(request.get(), id);
  std::vector<ExchangeJob> jobs(1);
  jobs[0].request = request.get();
  ExchangeAtOnce(m_Options, &jobs, nullptr, &m_Loop);
  return Accept(jobs[0], id, grid, response, accepted);
}

// True means that the server answered, not that a window exists. Without one, *have is false and
// *window keeps its old content.
bool ServerSession::GetWindow(Window* window, bool* have) {
  std::shared_ptr<CVtrPk_AccWndGet> r;
  if (!Exchange(std::make_shared<CVtrPk_AccWndGet>(), AccWndGet, "", &r, ErrGridNoAccessWindow))
    return false;
  *have = r->m_ErrorCode == ErrNone;
  if (*have) *window = WindowOf(*r);
  return true;
}

// Reads an answer as GetWindow does, for a window request that went out along with others.
bool ServerSession::WindowAnswer(const ExchangeJob& job, Window* window, bool* have) {
  std::shared_ptr<CVtrPk_AccWndGet> r;
  if (!Accept(job, AccWndGet, "", &r, ErrGridNoAccessWindow)) return false;
  *have = r->m_ErrorCode == ErrNone;
  if (*have) *window = WindowOf(*r);
  return true;
}

// Neither request depends on the other's answer, so both go out together. The description is
// judged first, so when both fail the error is the grid's.
bool ServerSession::DescribeWithWindow(const std::string& grid,
                                       CVtrPk_GridDescribe* description, Window* window,
                                       bool* have) {
  auto describe = std::make_shared<CVtrPk_GridDescribe>();
  describe->m_GridName = grid;
  Stamp(describe.get(), GridDescribe);
  auto get = std::make_shared<CVtrPk_AccWndGet>();
  Stamp(get.get(), AccWndGet);
  std::vector<ExchangeJob> jobs(2);
  jobs[0].request = describe.get();
  jobs[1].request = get.get();
  ExchangeAtOnce(m_Options, &jobs, nullptr, &m_Loop);
  std::shared_ptr<CVtrPk_GridDescribe> r;
  if (!Accept(jobs[0], GridDescribe, grid, &r)) return false;
  *description = *r;
  return WindowAnswer(jobs[1], window, have);
}

// A window that exists already counts as success. *window comes from the answer in either case and
// need not be this grid's geometry, so the caller has to compare.
bool ServerSession::SetWindowFromGrid(const std::string& grid, Window* window) {
  auto request = std::make_shared<CVtrPk_AccWndSet>();
  request->m_GridName = grid;
  std::shared_ptr<CVtrPk_AccWndSet> r;
  if (!Exchange(request, AccWndSet, grid, &r, ErrGridAccessWindowExists)) return false;
  *window = WindowOf(*r);
  return true;
}

// As with SetWindowFromGrid, an existing window counts as success, so *window can differ from
// `asked`.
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

// The request carries a name and a cell type but no geometry: the grid takes that of the access
// window, which the caller must have settled before.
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

bool ServerSession::BlockAnswer(const ExchangeJob& job, bool placed, const std::string& grid,
                                int32_t cell_type, BlockPart* part) {
  std::shared_ptr<CVtrPk_BlockOp> r;
  if (!Accept(job, BlockLoad, grid, &r)) return false;
  part->cell_size = r->m_CellSize;
  // Widened before multiplying: 50000 x 50000 cells are 2,500,000,000, more than a 32-bit int
  // holds.
  const std::size_t count =
      static_cast<std::size_t>(part->rows) * static_cast<std::size_t>(part->cols);
  // Cells received straight into the part's memory are there already.
  const bool copied = placed || (cell_type == 1 ? CopyCells(r->m_BlkDataINT, count, part->cells)
                                                : CopyCells(r->m_BlkDataFLT, count, part->cells));
  if (!copied) {
    m_Error = m_Options.host + ":" + std::to_string(m_Options.port) + ": grid '" + grid +
              "': the server answered a block of another size than asked for";
  }
  return copied;
}

// Does not ask for the window afterwards. The returned cell size is all the caller has to compare,
// and it is set only on success.
bool ServerSession::LoadBlock(const std::string& grid, int32_t row, int32_t col, int32_t rows,
                              int32_t cols, int32_t cell_type, void* cells, double* cell_size) {
  std::vector<BlockPart> parts(1);
  parts[0].row = row;
  parts[0].col = col;
  parts[0].rows = rows;
  parts[0].cols = cols;
  parts[0].cells = cells;
  if (!LoadBlocks(grid, cell_type, &parts)) return false;
  *cell_size = parts[0].cell_size;
  return true;
}

// Sends the parts' requests together and, when window_after is given, a window request after them.
// The memory behind each part must hold rows x cols cells of four bytes and stay valid throughout
// the call.
bool ServerSession::LoadBlocks(const std::string& grid, int32_t cell_type,
                               std::vector<BlockPart>* parts, Window* window_after,
                               bool* have_after) {
  // Owns the packets, as the jobs only point to them.
  std::vector<std::shared_ptr<CVtrPk_BlockOp>> requests;
  std::vector<ExchangeJob> jobs(parts->size());
  // Each part's cells are received straight into its memory.
  std::unique_ptr<bool[]> placed(new bool[parts->size()]());
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const BlockPart& p = (*parts)[i];
    requests.push_back(BlockRequest(grid, p.row, p.col, p.rows, p.cols, cell_type));
    Stamp(requests.back().get(), BlockLoad);
    jobs[i].request = requests.back().get();
    jobs[i].limits.cells_into = p.cells;
    jobs[i].limits.cells_bytes = static_cast<std::size_t>(p.rows) * p.cols * 4;
    jobs[i].limits.cells_int = cell_type == 1;
    // Each flag needs an address of its own, which the packed elements of a std::vector<bool> do
    // not have; hence the plain array.
    jobs[i].limits.cells_placed = &placed[i];
  }
  auto get = std::make_shared<CVtrPk_AccWndGet>();
  Stamp(get.get(), AccWndGet);
  ExchangeJob then;
  then.request = get.get();
  ExchangeAtOnce(m_Options, &jobs, window_after != nullptr ? &then : nullptr, &m_Loop);
  for (std::size_t i = 0; i < parts->size(); ++i) {
    // The first part that fails ends the call. Later parts then have no new cell size although
    // their cells may have arrived, so the caller must treat the whole set as unread.
    if (!BlockAnswer(jobs[i], placed[i], grid, cell_type, &(*parts)[i])) return false;
  }
  return window_after == nullptr || WindowAnswer(then, window_after, have_after);
}

bool ServerSession::WriteBlock(const std::string& grid, int32_t row, int32_t col, int32_t rows,
                               int32_t cols, int32_t cell_type, const void* cells,
                               double* cell_size) {
  // The cells are copied into the request, into the one array that matches the cell type.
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
