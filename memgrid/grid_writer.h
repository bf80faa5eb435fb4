#pragma once
// Writing a whole layer back to its stored grid without ever losing the stored grid: the cells
// go first into a new grid beside it, and only a complete, closed copy takes its place.

#include <cstdint>
#include <string>

#include "protocol/packet.h"

namespace vantrel {

struct CGridWindow;

// The sibling path that a save writes first: `path` without trailing '/' plus ".saving".
std::string SavingPathFor(const std::string& path);

// Writes `window.m_Rows` rows of `window.m_Cols` cells of `cell_type` (1 integer, else float)
// from `cells` as the grid at `path`, through the access window. The cells go to
// SavingPathFor(path) first (a stale one is removed); only after every row is written and the
// grid closed is the old grid at `path` removed and the new one renamed into its place.
// ErrGridCannotCreate when the new grid cannot be created, ErrGridCannotWrite when a row, the
// close or the rename fails, ErrGridIOException on an exception. On a create or write failure
// the new grid is removed and the old one is untouched; a failed rename keeps the new grid
// under its temporary name (it then holds the only copy).
ErrorCode ReplaceStoredGrid(const std::string& path, int32_t cell_type, const void* cells,
                            const CGridWindow& window);

}  // namespace vantrel
