#pragma once
// Positioned reads and writes that finish the whole request (retrying short transfers and
// interruptions) or fail.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane_gridio {

// Reads exactly `n` bytes at `at` into `out`; false on an error or the end of the file.
bool ReadFully(int fd, void* out, std::size_t n, std::uint64_t at);

// Reads (preadv) or writes (pwritev) exactly the bytes `pieces` stand for, from `at` on; the
// pieces are used up. False on an error, or the end of the file for a read.
bool ReadPiecesFully(int fd, std::vector<iovec>* pieces, std::uint64_t at);
bool WritePiecesFully(int fd, std::vector<iovec>* pieces, std::uint64_t at);

}  // namespace corvane_gridio
