/*
 * Repeats positioned transfers until the whole request is done or a call fails. Reads and writes
 * share one loop and differ only in the FileEnv call passed in; bytes moved before a failure stay
 * moved.
 */
#include "gridio/file_io.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "gridio/file_env.h"
#include "protocol/iovec_walk.h"

namespace corvane_gridio {
namespace {

template <class Transfer>
bool AllPieces(std::vector<iovec>* pieces, std::uint64_t at, Transfer transfer) {
  std::size_t first = 0;
  while (first < pieces->size()) {
    // With an IOV_MAX of 1024, 2500 pieces need at least three calls.
    const int count = static_cast<int>(std::min<std::size_t>(pieces->size() - first, IOV_MAX));
    const ssize_t n = transfer(pieces->data() + first, count, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file for a read; retrying would get no further.
    if (n <= 0) return false;
    at += static_cast<std::uint64_t>(n);
    vantrel::AdvancePieces(pieces->data(), &first, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool ReadFully(int fd, void* out, std::size_t n, std::uint64_t at) {
  std::vector<iovec> piece{{out, n}};
  // One empty piece would transfer 0 bytes, which the loop takes for failure, so n == 0 succeeds
  // first.
  return n == 0 || ReadPiecesFully(fd, &piece, at);
}

bool ReadPiecesFully(int fd, std::vector<iovec>* pieces, std::uint64_t at) {
  FileEnv& env = CurrentFileEnv();
  return AllPieces(pieces, at, [&](const iovec* v, int n, off_t o) {
    return env.Read(fd, v, n, static_cast<std::uint64_t>(o));
  });
}

bool WritePiecesFully(int fd, std::vector<iovec>* pieces, std::uint64_t at) {
  FileEnv& env = CurrentFileEnv();
  return AllPieces(pieces, at, [&](const iovec* v, int n, off_t o) {
    return env.Write(fd, v, n, static_cast<std::uint64_t>(o));
  });
}

}  // namespace corvane_gridio
