/*
 * Sends the library's file operations straight to the operating system unless a substitute was
 * installed. The substitute is kept as a bare pointer that is not freed here, so its owner must
 * keep it alive until SetFileEnv replaces it.
 */
#include "gridio/file_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace corvane_gridio {
namespace {

class PosixEnv final : public FileEnv {
 public:
  ssize_t Read(int fd, const iovec* pieces, int count, std::uint64_t at) override {
    return ::preadv(fd, pieces, count, static_cast<off_t>(at));
  }
  ssize_t Write(int fd, const iovec* pieces, int count, std::uint64_t at) override {
    return ::pwritev(fd, pieces, count, static_cast<off_t>(at));
  }
  int Sync(int fd) override { return ::fsync(fd); }
  int Truncate(int fd, std::uint64_t size) override {
    return ::ftruncate(fd, static_cast<off_t>(size));
  }
  int Unlink(const std::string& path) override { return ::unlink(path.c_str()); }
  int Allocate(int fd, std::uint64_t at, std::uint64_t size) override {
    return ::posix_fallocate(fd, static_cast<off_t>(at), static_cast<off_t>(size));
  }
};

// Null while the POSIX environment is in use.
std::atomic<FileEnv*> g_env{nullptr};

}  // namespace

FileEnv& PosixFileEnv() {
  static PosixEnv env;
  return env;
}

FileEnv& CurrentFileEnv() {
  // Pairs with the release store in SetFileEnv: a thread that sees the new pointer also sees the
  // object as it was built before the store.
  FileEnv* env = g_env.load(std::memory_order_acquire);
  return env != nullptr ? *env : PosixFileEnv();
}

void SetFileEnv(FileEnv* env) { g_env.store(env, std::memory_order_release); }

}  // namespace corvane_gridio
