#pragma once
// The bookkeeping of a gathered transfer (preadv, pwritev, sendmsg) that may move fewer bytes
// than its pieces hold. Header only, so that the raster library's file transfers (it links none
// of the server's libraries) and the server's sends share it.

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>

namespace vantrel {

// Marks `moved` bytes, counted from piece `*first` on, as transferred: the pieces they cover
// whole are passed (`*first` moves beyond them) and the one they cover in part then starts
// after them. `moved` is at most what the pieces from `*first` on hold.
inline void AdvancePieces(iovec* pieces, std::size_t* first, std::size_t moved) {
  while (moved > 0) {
    iovec& piece = pieces[*first];
    const std::size_t taken = std::min(moved, piece.iov_len);
    piece.iov_base = static_cast<char*>(piece.iov_base) + taken;
    piece.iov_len -= taken;
    moved -= taken;
    if (piece.iov_len == 0) ++*first;
  }
}

}  // namespace vantrel
