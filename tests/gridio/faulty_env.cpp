/*
 * Forwards the library's file calls to the real environment, but counts the writes to the chosen
 * file and fails those the test has marked. A test sets the limits, installs the object and reads
 * the counters afterwards.
 */
#include "tests/gridio/faulty_env.h"

#include <unistd.h>

#include <cerrno>

namespace gridio_test {
namespace {

// The name of the file open as `fd` (the last part of its path), empty when unknown.
std::string NameOf(int fd) {
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating zero, so the string below is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  if (n <= 0) return std::string();
  const std::string full(path, static_cast<std::size_t>(n));
  const auto slash = full.rfind('/');
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

corvane_gridio::FileEnv& Real() { return corvane_gridio::PosixFileEnv(); }

}  // namespace

ssize_t FaultyEnv::Read(int fd, const iovec* pieces, int count, std::uint64_t at) {
  return Real().Read(fd, pieces, count, at);
}

ssize_t FaultyEnv::Write(int fd, const iovec* pieces, int count, std::uint64_t at) {
  if (file.empty() || NameOf(fd) == file) {
    ++m_Writes;
    std::uint64_t bytes = 0;
    for (int i = 0; i < count; ++i) bytes += pieces[i].iov_len;
    // With fail_from at 2 the first write passes and all later ones fail. The return comes before
    // the real write, so a failed write leaves no bytes behind.
    if ((fail_from > 0 && m_Writes >= fail_from) || at + bytes > fail_past) {
      ++m_Failed;
      errno = EIO;
      return -1;
    }
  }
  return Real().Write(fd, pieces, count, at);
}

int FaultyEnv::Sync(int fd) { return Real().Sync(fd); }
int FaultyEnv::Truncate(int fd, std::uint64_t size) { return Real().Truncate(fd, size); }
int FaultyEnv::Unlink(const std::string& path) { return Real().Unlink(path); }
int FaultyEnv::Allocate(int fd, std::uint64_t at, std::uint64_t size) {
  return Real().Allocate(fd, at, size);
}

}  // namespace gridio_test
