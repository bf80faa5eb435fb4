// The folder's lock as another process sees it: while a writer of this process holds a grid,
// no other process takes the folder, not even shared, whatever readers of the grid this process
// opens and closes meanwhile; once only readers are left, other readers come in and writers
// still wait.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gridio/gridio.h"
#include "tests/gridio/fixtures.h"

namespace gridio_test {
namespace {

// Whether another process can take flock `operation` on `folder` at once: a child tries it
// without waiting.
bool OtherProcessCanLock(const std::string& folder, int operation) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    if (::flock(fd, operation | LOCK_NB) == 0) ::_exit(0);
    ::_exit(errno == EWOULDBLOCK ? 1 : 2);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the child could not try";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(GridIOSetup(), 0); }
  void TearDown() override { GridIOExit(); }
  TempRoot m_Root;
};

TEST_F(FolderLockTest, AWriterHereKeepsOtherProcessesOutWhateverReadersHereDo) {
  const std::string path = m_Root.Sub("g");
  TiffSpec spec;
  spec.type = GDT_Int32;
  spec.has_nodata = true;
  spec.nodata = -2147483647;
  MakeTiffGrid(path, spec);
  SetWindow(0, 0, 5, 4, 1);
  int type = 0;
  double size = 0;
  auto open = [&](int mode) {
    const int h = CellLayerOpen(path.c_str(), mode, 1, &type, &size);
    EXPECT_GE(h, 0);
    return h;
  };
  struct Step {
    const char* what;
    int open_mode;     // 1 reader, 2 writer, 0 none
    int close_handle;  // index into the handles opened so far, -1 none
    bool shared_taken, exclusive_taken;  // what another process can take after the step
  };
  const Step steps[] = {
      {"a writer opened", 2, -1, false, false},
      {"a reader here too", 1, -1, false, false},
      {"a second reader here", 1, -1, false, false},
      {"the first reader closed", 0, 1, false, false},
      {"the writer closed, a reader left", 0, 0, true, false},
      {"the last reader closed", 0, 2, true, true},
  };
  std::vector<int> handles;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.open_mode != 0) handles.push_back(open(s.open_mode));
    if (s.close_handle >= 0) {
      EXPECT_GT(CellLyrClose(handles[s.close_handle]), 0);
    }
    EXPECT_EQ(OtherProcessCanLock(path, LOCK_SH), s.shared_taken);
    EXPECT_EQ(OtherProcessCanLock(path, LOCK_EX), s.exclusive_taken);
  }
}

}  // namespace
}  // namespace gridio_test
