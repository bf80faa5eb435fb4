#pragma once
// A file environment for tests: every call goes to the real one, but writes that match fail
// with EIO on demand, so that the library's error paths run on real files under /tmp.

#include <cstdint>
#include <string>

#include "gridio/file_env.h"

namespace gridio_test {

class FaultyEnv : public corvane_gridio::FileEnv {
 public:
  // Which writes fail. Only writes to files whose name (the last part of the path) is `file`
  // count and can fail (empty: every file). Counted from 1 since the env was made, the
  // `fail_from`th such write and every later one fail (0: none by count); so does any such
  // write that reaches beyond byte `fail_past`.
  std::string file;
  long fail_from = 0;
  std::uint64_t fail_past = UINT64_MAX;

  long writes() const { return m_Writes; }  // matching writes so far, failed ones included
  long failed() const { return m_Failed; }

  ssize_t Read(int fd, const iovec* pieces, int count, std::uint64_t at) override;
  ssize_t Write(int fd, const iovec* pieces, int count, std::uint64_t at) override;
  int Sync(int fd) override;
  int Truncate(int fd, std::uint64_t size) override;
  int Unlink(const std::string& path) override;
  int Allocate(int fd, std::uint64_t at, std::uint64_t size) override;

 private:
  long m_Writes = 0;
  long m_Failed = 0;
};

// Puts `env` in the library's place for the scope (the real one back at its end).
class UsingEnv {
 public:
  explicit UsingEnv(corvane_gridio::FileEnv* env) { corvane_gridio::SetFileEnv(env); }
  ~UsingEnv() { corvane_gridio::SetFileEnv(nullptr); }
  UsingEnv(const UsingEnv&) = delete;
  UsingEnv& operator=(const UsingEnv&) = delete;
};

}  // namespace gridio_test
