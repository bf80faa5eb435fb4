#include "memgrid/grid_writer.h"

#include <exception>

#include "storage/gio.h"

namespace vantrel {
namespace {

// Removes the grid at `path` and its folder, as far as the facade allows.
void RemoveStoredGrid(const std::string& path) {
  if (CGIO::GridExists(path) != 0) CGIO::CellLyrDelete(path);
  if (CGIO::GridFolderExists(path)) CGIO::RemoveGridFolder(path);
}

// A handle that is closed once: explicitly, to learn the result, or on leaving scope.
class CClosingHandle {
 public:
  explicit CClosingHandle(int handle) : m_Handle(handle) {}
  ~CClosingHandle() { Close(); }
  CClosingHandle(const CClosingHandle&) = delete;
  CClosingHandle& operator=(const CClosingHandle&) = delete;
  int get() const { return m_Handle; }
  // The library's result of closing; 0 when nothing was open.
  int Close() {
    const int result = m_Handle >= 0 ? CGIO::CellLyrClose(m_Handle) : 0;
    m_Handle = -1;
    return result;
  }

 private:
  int m_Handle;
};

// Creates the grid at `path` and writes every row; the grid is closed on return.
ErrorCode WriteNewGrid(const std::string& path, int32_t cell_type, const void* cells,
                       const CGridWindow& window) {
  CClosingHandle handle(
      CGIO::CellLayerCreate(path, 2, 1, cell_type, window.m_CellSize, window.m_Box));
  if (handle.get() < 0) return ErrGridCannotCreate;
  const auto row_bytes = static_cast<std::size_t>(window.m_Cols) * 4;  // int32 and float alike
  const auto* bytes = static_cast<const unsigned char*>(cells);
  for (int row = 0; row < window.m_Rows; ++row) {
    if (CGIO::PutWindowRow(handle.get(), row, bytes + static_cast<std::size_t>(row) * row_bytes) < 0) {
      return ErrGridCannotWrite;
    }
  }
  // Closing flushes what the library still holds; a failure there is a failed write too.
  return handle.Close() < 0 ? ErrGridCannotWrite : ErrNone;
}

}  // namespace

std::string SavingPathFor(const std::string& path) {
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + ".saving";
}

ErrorCode ReplaceStoredGrid(const std::string& path, int32_t cell_type, const void* cells,
                            const CGridWindow& window) {
  const std::string saving = SavingPathFor(path);
  bool old_removed = false;
  try {
    RemoveStoredGrid(saving);
    const ErrorCode written = WriteNewGrid(saving, cell_type, cells, window);
    if (written != ErrNone) {
      RemoveStoredGrid(saving);
      return written;
    }
    old_removed = true;
    RemoveStoredGrid(path);
    return CGIO::GridRename(saving, path) < 0 ? ErrGridCannotWrite : ErrNone;
  } catch (const std::exception&) {
    // Until the old grid is gone the new one is only a partial copy: drop it.
    if (!old_removed) {
      try {
        RemoveStoredGrid(saving);
      } catch (const std::exception&) {
      }
    }
    return ErrGridIOException;
  }
}

}  // namespace vantrel
