#pragma once
// The file operations under the journal and the tile editor, behind one small interface so
// that their error paths can be driven on demand: the library calls CurrentFileEnv(), which is
// the plain POSIX one unless a test put another in its place. Opening and renaming stay with
// own_files.h and the callers, which need their own checks around them.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>

namespace corvane_gridio {

class FileEnv {
 public:
  virtual ~FileEnv() = default;
  // preadv(2) / pwritev(2): the bytes moved, or -1 with errno set.
  virtual ssize_t Read(int fd, const iovec* pieces, int count, std::uint64_t at) = 0;
  virtual ssize_t Write(int fd, const iovec* pieces, int count, std::uint64_t at) = 0;
  // fsync(2), ftruncate(2), unlink(2): 0, or -1 with errno set.
  virtual int Sync(int fd) = 0;
  virtual int Truncate(int fd, std::uint64_t size) = 0;
  virtual int Unlink(const std::string& path) = 0;
  // posix_fallocate(3): 0, or the error number.
  virtual int Allocate(int fd, std::uint64_t at, std::uint64_t size) = 0;
};

// The operating system's calls, one to one.
FileEnv& PosixFileEnv();

// The environment every file operation of the library goes through. It is process-wide, as
// the files are: set it between entry points only (null puts the POSIX one back).
FileEnv& CurrentFileEnv();
void SetFileEnv(FileEnv* env);

}  // namespace corvane_gridio
