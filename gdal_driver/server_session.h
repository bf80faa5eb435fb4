#pragma once
// The driver's view of one server: each operation is one exchange through the client library,
// and a failure comes back as one line that names the server, the grid and what the answer's
// error code means (client/refusal.h), ready for CPLError. Blocking; used by one dataset at a
// time. The exchanges asked for at once (DescribeWithWindow, LoadBlocks) run together on the
// calling thread, each on a connection of its own; every exchange runs on the session's one
// event loop.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/grid_geometry.h"
#include "protocol/packets.h"

namespace vantrel {
namespace gdal_driver {

using Window = ::vantrel::GridGeometry;

class ServerSession {
 public:
  ServerSession(std::string host, uint16_t port, int timeout_ms);

  const std::string& host() const { return m_Options.host; }
  uint16_t port() const { return m_Options.port; }

  // Each returns true on success; false with the reason in error(). `*have` tells whether a
  // window is set.
  bool GetWindow(Window* window, bool* have);
  // Sets the window from `grid` unless one is set already; `*window` is the window in force.
  bool SetWindowFromGrid(const std::string& grid, Window* window);
  // Makes the window `asked` unless one is set already; `*window` is the window in force.
  bool MakeWindow(const Window& asked, Window* window);
  bool Describe(const std::string& grid, CVtrPk_GridDescribe* description);
  // Describe and GetWindow at once, on two connections.
  bool DescribeWithWindow(const std::string& grid, CVtrPk_GridDescribe* description,
                          Window* window, bool* have);
  bool List(std::vector<std::string>* grids);
  // Creates an empty grid of `cell_type` (1 integer, 2 float) with the window's geometry.
  bool Create(const std::string& grid, int32_t cell_type);
  bool Kill(const std::string& grid);
  // Reads `rows` x `cols` cells from window row `row`, column `col` as `cell_type` into `cells`
  // (four bytes a cell, row-major, missing cells as kMissingInt / kMissingFloat). `*cell_size`
  // is the cell size of the window the answer was read in.
  bool LoadBlock(const std::string& grid, int32_t row, int32_t col, int32_t rows, int32_t cols,
                 int32_t cell_type, void* cells, double* cell_size);

  // One block of a LoadBlocks call: its rectangle, where its cells go, and the cell size its
  // answer reports.
  struct BlockPart {
    int32_t row = 0, col = 0, rows = 0, cols = 0;
    void* cells = nullptr;
    double cell_size = 0;
  };
  // LoadBlock of every part, each on a connection of its own and all at once (one event loop
  // on the calling thread); false with the first failure's reason when any fails. With
  // `window_after`, the window in force is asked for once the server has answered every part
  // (GetWindow's `*window` and `*have`), while their cells still arrive.
  bool LoadBlocks(const std::string& grid, int32_t cell_type, std::vector<BlockPart>* parts,
                  Window* window_after = nullptr, bool* have_after = nullptr);

  // Writes such a block; every cell replaces the stored one. `*cell_size` as for LoadBlock.
  bool WriteBlock(const std::string& grid, int32_t row, int32_t col, int32_t rows, int32_t cols,
                  int32_t cell_type, const void* cells, double* cell_size);

  // The last failure: "127.0.0.1:7100: grid 'x' not found under the server's root
  // (ErrGridCannotFind)", or "grid 'x' on 127.0.0.1:7100: Connection refused".
  const std::string& error() const { return m_Error; }
  // The error code of the last answer (ErrNone when the exchange itself failed).
  int32_t code() const { return m_Code; }

 private:
  // Sends `request`, casts the answer; true when it came back with ErrNone or `accepted`.
  template <class T>
  bool Exchange(std::shared_ptr<T> request, ActionID id, const std::string& grid,
                std::shared_ptr<T>* response, int32_t accepted = ErrNone);
  // Fills in the request's signature, client text and action.
  template <class T>
  static void Stamp(T* request, ActionID id);
  // Casts the answer of an exchange that ran; as Exchange.
  template <class T>
  bool Accept(const ExchangeJob& job, ActionID id, const std::string& grid,
              std::shared_ptr<T>* response, int32_t accepted = ErrNone);
  // The window a GetWindow exchange reported, as GetWindow.
  bool WindowAnswer(const ExchangeJob& job, Window* window, bool* have);
  // A BlockLoad answer's cells into `part`, as LoadBlock (`placed`: the client received them
  // there already).
  bool BlockAnswer(const ExchangeJob& job, bool placed, const std::string& grid,
                   int32_t cell_type, BlockPart* part);

  ClientOptions m_Options;
  // Every exchange of the session runs on this one event loop.
  ExchangeLoop m_Loop;
  std::string m_Error;
  int32_t m_Code = ErrNone;
};

}  // namespace gdal_driver
}  // namespace vantrel
