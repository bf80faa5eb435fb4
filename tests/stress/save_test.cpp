// Writes never lose or mix a stored grid and leave nothing a client can see: a grid whose name
// looks like a temporary one, a grid folder that holds a sub-folder, a grid folder nothing can
// be added to, a describe from another server while a grid is being replaced, two servers
// writing one grid at once, and a disk that fills up.

#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "net/frame.h"
#include "protocol/archive.h"
#include "tests/stress/server_test.h"

namespace vantrel {
namespace stress {
namespace {

namespace fs = boost::filesystem;

const GridShape kShape{600, 600, 0, 0, 10};  // 9 tiles of 256 x 256, partly filled at the edges
// 6 MiB of cells: a whole-grid write of it is stored in bands of 512 rows as it arrives, the
// first band well before the upload ends.
const GridShape kBands{768, 2048, 0, 0, 10};

// The frame of `request` as a client sends it.
std::string FrameOf(const CVtrPacket& request) {
  std::string payload;
  EncodePacket(&request, &payload);
  return FormatFrameHeader(payload.size()) + payload;
}

// One answer frame read from `fd` within 30 s; null when none comes whole.
PacketPtr ReadAnswer(int fd) {
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  uint32_t size = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (bytes.size() >= kFrameHeaderSize) {
      if (!ParseFrameHeader(bytes.data(), &size)) return nullptr;
      if (bytes.size() == kFrameHeaderSize + size) break;
    }
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    char chunk[65536];
    const std::size_t want = bytes.size() < kFrameHeaderSize
                                 ? kFrameHeaderSize - bytes.size()
                                 : std::min(sizeof chunk, kFrameHeaderSize + size - bytes.size());
    const ssize_t n = ::recv(fd, chunk, want, 0);
    if (n <= 0) return nullptr;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  PacketPtr packet;
  std::string why;
  if (bytes.size() < kFrameHeaderSize ||
      !DecodePacket(bytes.data() + kFrameHeaderSize, bytes.size() - kFrameHeaderSize, &packet,
                    &why)) {
    return nullptr;
  }
  return packet;
}

// Whether process `pid` holds a file open in `folder` that has no name there: a grid being
// written before it takes its place.
bool HoldsUnnamedFileIn(pid_t pid, const std::string& folder) {
  const std::string prefix = fs::canonical(folder).string() + "/#";
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd"), end; it != end; ++it) {
    char target[4096];
    const ssize_t n = ::readlink(it->path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string text(target, static_cast<std::size_t>(n));
    if (text.rfind(prefix, 0) == 0 && text.find("(deleted)") != std::string::npos) return true;
  }
  return false;
}

// Waits (at most 10 s) until HoldsUnnamedFileIn gives `wanted`; its last answer.
bool AwaitUnnamedFile(pid_t pid, const std::string& folder, bool wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (HoldsUnnamedFileIn(pid, folder) != wanted) {
    if (std::chrono::steady_clock::now() > deadline) return !wanted;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return wanted;
}

// What a grid folder and its file look like: the names in it, the data file's identity and
// times. (The statistics kept beside the grid come and go with reads; they are left out.)
std::string FolderPicture(const std::string& folder) {
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (name != "grid.stats") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  struct stat st {};
  ::stat((folder + "/grid.tif").c_str(), &st);
  std::string picture;
  for (const std::string& name : names) picture += name + " ";
  return picture + "inode " + std::to_string(st.st_ino) + " mtime " +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

class SaveTest : public ServerTest {
 protected:
  void StartMode(bool hollow, const std::string& grid) {
    Start(hollow ? std::map<std::string, std::string>{{"VTR_RAM_CEILING_MB", "1"}}
                 : std::map<std::string, std::string>{},
          ChildLimits{});
    SetWindow(grid, hollow);
  }
  void ExpectAll(const std::string& name, double value, const char* after) {
    Cells cells;
    std::string why;
    ASSERT_TRUE(ReadGrid(m_Root + "/" + name, kShape, &cells, &why)) << after << ": " << why;
    EXPECT_EQ(std::count(cells.begin(), cells.end(), value), static_cast<long>(cells.size()))
        << after;
  }
};

// Runs `command` through the shell; true when it exits 0.
bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Each fault of a save that replaced the grid beside itself, as a row: what the root holds
// before the writes, and whether the writes then succeed.
TEST_F(SaveTest, WritesKeepEveryOtherGridAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    const char* other_grid;  // a grid of the client's beside "x" (or none)
    bool sub_folder;         // "x" holds a sub-folder
    bool frozen;             // nothing can be added to or removed from the folder of "x"
  };
  const Case cases[] = {
      {"a grid named x.saving", "x.saving", false, false},
      {"a grid named x.tmp", "x.tmp", false, false},
      {"a sub-folder in the grid's folder", nullptr, true, false},
      {"a grid folder nothing can be added to", nullptr, false, true},
  };
  for (const bool hollow : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (hollow ? ", hollow" : ", solid"));
      fs::remove_all(m_Root);
      MakeGrid("x", kShape);
      std::vector<std::string> listed{"x"};
      if (c.other_grid != nullptr) {
        Cells theirs(static_cast<std::size_t>(kShape.rows) * kShape.cols, -4);
        ASSERT_TRUE(WriteGrid(m_Root + "/" + c.other_grid, 1, kShape, theirs));
        listed.push_back(c.other_grid);
      }
      if (c.sub_folder) fs::create_directories(m_Root + "/x/keep");
      if (c.frozen && !Shell("chattr +i '" + m_Root + "/x'")) {
        GTEST_SKIP() << "chattr +i is not available on " << m_Root;
      }
      StartMode(hollow, "x");
      for (const bool grid_write : {false, true}) {
        if (hollow && grid_write) continue;  // hollow servers refuse whole-grid writes
        const ErrorCode code = CodeOf(*WriteEverything("x", kShape, grid_write, kNewCell));
        if (c.frozen) {
          EXPECT_EQ(code, grid_write ? ErrGridCannotCreate : ErrGridCannotWrite);
          ExpectWhole("x", kShape, "a refused write");
        } else {
          EXPECT_EQ(code, ErrNone);
          ExpectAll("x", kNewCell, grid_write ? "a whole-grid write" : "a block write");
        }
        EXPECT_EQ(ListedGrids(), listed);
        auto describe = Request<CVtrPk_GridDescribe>(GridDescribe);
        describe->m_GridName = "x";
        EXPECT_EQ(CodeOf(*describe), ErrNone);
      }
      if (c.frozen) Shell("chattr -i '" + m_Root + "/x'");
      // Once the answers are out, the grid's folder holds the grid's own files and nothing a
      // write set aside.
      for (fs::directory_iterator it(m_Root + "/x"), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        EXPECT_TRUE(name == "grid.tif" || name == "grid.stats" || (c.sub_folder && name == "keep"))
            << name << " is left in the grid's folder";
      }
      if (c.other_grid != nullptr) ExpectAll(c.other_grid, -4, "the other grid");
      if (c.sub_folder) {
        EXPECT_TRUE(fs::is_directory(m_Root + "/x/keep"));
      }
      // No name a client could give was taken.
      for (const char* name : {"x.saving", "x.tmp", "x.new", "x~"}) {
        if (c.other_grid != nullptr && std::strcmp(name, c.other_grid) == 0) continue;
        auto create = Request<CVtrPk_GridCreate>(GridCreate);
        create->m_GridName = name;
        create->m_GrdCellType = 1;
        EXPECT_EQ(CodeOf(*create), ErrNone) << name;
      }
      m_Server.reset();
    }
  }
}

// Whole-grid uploads that end without being stored, each as a row: cut before the cells or
// after bands of them were stored, undecodable after the last cell, or refused once complete
// (another cell size, a name outside the root, a hollow server). The stored grid, its folder
// and file, and the root are as they were, and the server holds nothing open for them.
TEST_F(SaveTest, UploadsCutOrRefusedLeaveTheGridAndItsFolderAsTheyWere) {
  struct Case {
    const char* what;
    bool hollow;
    double cell_size;          // of the request (-1: the window's)
    const char* name;
    std::size_t cut_at;        // bytes of the frame sent before closing; 0: all of it
    bool trailing_byte;        // the payload holds one byte after the packet
    bool stored_early;         // a band is stored before the upload ends
    ErrorCode answer;          // when the whole frame is sent and decodes
  };
  constexpr std::size_t kMiB = 1 << 20;
  const Case cases[] = {
      {"cut before the cells", false, -1, "x", 200, false, false, ErrNone},
      {"cut after a band was stored", false, -1, "x", 5 * kMiB, false, true, ErrNone},
      {"a byte after the last cell", false, -1, "x", 0, true, true, ErrNone},
      {"another cell size", false, 3, "x", 0, false, false, ErrGridBadDimensions},
      {"a name outside the root", false, -1, "../x", 0, false, false, ErrGridCannotCreate},
      {"a hollow server", true, -1, "x", 0, false, false, ErrGridTooBig},
  };
  fs::remove_all(m_Root);
  MakeGrid("x", kBands);
  const std::string folder = m_Root + "/x";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartMode(c.hollow, "x");
    const std::string before = FolderPicture(folder);
    auto write = WriteEverything(c.name, kBands, true, kNewCell);
    dynamic_cast<CVtrPk_GridOp&>(*write).m_CellSize = c.cell_size;
    std::string frame = FrameOf(*write);
    if (c.trailing_byte) {
      frame += 'x';
      frame.replace(0, kFrameHeaderSize, FormatFrameHeader(frame.size() - kFrameHeaderSize));
    }
    const int fd = ConnectLoopback(m_Options.port);
    ASSERT_GE(fd, 0);
    const bool whole = c.cut_at == 0;
    ASSERT_TRUE(SendAll(fd, whole ? frame : frame.substr(0, c.cut_at)));
    if (c.stored_early && !whole) {
      // The first band is stored while the client waits; nothing shows of it.
      EXPECT_TRUE(AwaitUnnamedFile(m_Server->pid(), folder, true));
      EXPECT_EQ(FolderPicture(folder), before);
      EXPECT_EQ(ListedGrids(), std::vector<std::string>{"x"});
    }
    if (whole && !c.trailing_byte) {
      const PacketPtr answer = ReadAnswer(fd);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->m_ErrorCode, c.answer);
    } else if (whole) {
      EXPECT_TRUE(WaitForClose(fd, 30000)) << "an undecodable frame ends the connection";
    }
    ::close(fd);
    EXPECT_TRUE(PingAnswered());
    EXPECT_FALSE(AwaitUnnamedFile(m_Server->pid(), folder, false));
    EXPECT_EQ(FolderPicture(folder), before);
    ExpectWhole("x", kBands, c.what);
    Cells cells;
    std::string why;
    ASSERT_TRUE(ReadGrid(folder, kBands, &cells, &why)) << why;
    EXPECT_EQ(cells[1], OldCell(0, 1));
    EXPECT_EQ(ListedGrids(), std::vector<std::string>{"x"});
    EXPECT_FALSE(fs::exists(m_Temp.Sub("x")));
    m_Server.reset();
  }
}

// An upload stopped half way (a band of it stored) holds up no other writer of the grid: a
// second server writes the grid meanwhile, and the upload, finished then, is stored whole over
// it. Both are answered; nothing the upload began shows until it is stored. A grid killed
// while its upload waits is made anew by it, as if the kill had come first.
TEST_F(SaveTest, AnUploadStoppedHalfWayHoldsUpNoOtherWriter) {
  MakeGrid("x", kBands);
  const std::string folder = m_Root + "/x";
  StartMode(false, "x");
  std::string error;
  auto second = testing_support::ServerProcess::Start(m_Root, {}, ChildLimits{}, &error);
  ASSERT_TRUE(second) << error;
  ClientOptions other = m_Options;
  other.port = second->port();
  CVtrClient client(other);
  PacketPtr answer;
  auto window = Request<CVtrPk_AccWndSet>(AccWndSet);
  window->m_GridName = "x";
  ASSERT_TRUE(client.Exchange(*window, &answer, &error)) << error;

  const std::string frame = FrameOf(*WriteEverything("x", kBands, true, 41));
  const int fd = ConnectLoopback(m_Options.port);
  ASSERT_GE(fd, 0);
  const std::size_t half = frame.size() * 3 / 4;
  ASSERT_TRUE(SendAll(fd, frame.substr(0, half)));
  ASSERT_TRUE(AwaitUnnamedFile(m_Server->pid(), folder, true));
  const std::string before = FolderPicture(folder);

  // The other server's write is answered, and stored, while the upload waits.
  ASSERT_TRUE(client.Exchange(*WriteEverything("x", kBands, true, 42), &answer, &error)) << error;
  EXPECT_EQ(answer->m_ErrorCode, ErrNone);
  Cells cells;
  ASSERT_TRUE(ReadGrid(folder, kBands, &cells, &error)) << error;
  EXPECT_EQ(std::count(cells.begin(), cells.end(), 42.0), static_cast<long>(cells.size()));
  EXPECT_NE(FolderPicture(folder), before);
  EXPECT_EQ(ListedGrids(), std::vector<std::string>{"x"});

  ASSERT_TRUE(SendAll(fd, frame.substr(half)));
  answer = ReadAnswer(fd);
  ::close(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->m_ErrorCode, ErrNone);
  ASSERT_TRUE(ReadGrid(folder, kBands, &cells, &error)) << error;
  EXPECT_EQ(std::count(cells.begin(), cells.end(), 41.0), static_cast<long>(cells.size()));
  EXPECT_FALSE(AwaitUnnamedFile(m_Server->pid(), folder, false));
  EXPECT_TRUE(PingAnswered());
  for (fs::directory_iterator it(folder), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    EXPECT_TRUE(name == "grid.tif" || name == "grid.stats") << name << " is left";
  }

  // The grid killed while an upload to it waits: the upload, finished, makes it anew.
  const std::string again = FrameOf(*WriteEverything("x", kBands, true, 43));
  const int fd2 = ConnectLoopback(m_Options.port);
  ASSERT_GE(fd2, 0);
  ASSERT_TRUE(SendAll(fd2, again.substr(0, half)));
  ASSERT_TRUE(AwaitUnnamedFile(m_Server->pid(), folder, true));
  auto kill = Request<CVtrPk_GridKill>(GridKill);
  kill->m_GridName = "x";
  EXPECT_EQ(CodeOf(*kill), ErrNone);
  EXPECT_EQ(ListedGrids(), std::vector<std::string>{});
  ASSERT_TRUE(SendAll(fd2, again.substr(half)));
  answer = ReadAnswer(fd2);
  ::close(fd2);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->m_ErrorCode, ErrNone);
  ASSERT_TRUE(ReadGrid(folder, kBands, &cells, &error)) << error;
  EXPECT_EQ(std::count(cells.begin(), cells.end(), 43.0), static_cast<long>(cells.size()));
  EXPECT_EQ(ListedGrids(), std::vector<std::string>{"x"});
}

// A window replaced while an upload waits (a server that lets windows change): the finished
// upload is stored through the window in force then, as if it had come after the change, and
// nothing of what was stored through the old one is left.
TEST_F(SaveTest, AnUploadIsStoredThroughTheWindowInForceWhenItEnds) {
  MakeGrid("x", kBands);
  const std::string folder = m_Root + "/x";
  Start({{"VTR_IO_MODE", "2"}}, ChildLimits{});
  SetWindow("x", false);
  const GridShape moved{kBands.rows, kBands.cols, 1000, 2000, kBands.cell_size};
  const std::string frame = FrameOf(*WriteEverything("x", kBands, true, 44));
  const int fd = ConnectLoopback(m_Options.port);
  ASSERT_GE(fd, 0);
  const std::size_t part = frame.size() * 3 / 4;
  ASSERT_TRUE(SendAll(fd, frame.substr(0, part)));
  ASSERT_TRUE(AwaitUnnamedFile(m_Server->pid(), folder, true));
  auto window = Request<CVtrPk_AccWndMake>(AccWndMake);
  window->m_GrdCountY = moved.rows;
  window->m_GrdCountX = moved.cols;
  window->m_CoordXLL = moved.x_ll;
  window->m_CoordYLL = moved.y_ll;
  window->m_CellSize = moved.cell_size;
  ASSERT_EQ(CodeOf(*window), ErrNone);
  ASSERT_TRUE(SendAll(fd, frame.substr(part)));
  const PacketPtr answer = ReadAnswer(fd);
  ::close(fd);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->m_ErrorCode, ErrNone);
  Cells cells;
  std::string error;
  ASSERT_TRUE(ReadGrid(folder, moved, &cells, &error)) << error;
  EXPECT_EQ(std::count(cells.begin(), cells.end(), 44.0), static_cast<long>(cells.size()))
      << "the grid lies where the window in force at the end lay";
  EXPECT_FALSE(AwaitUnnamedFile(m_Server->pid(), folder, false));
  // The replaced file's hidden name goes once the answer has been sent, which the client may
  // read before the server has seen it go: a request served after it comes after that too.
  EXPECT_TRUE(PingAnswered());
  for (fs::directory_iterator it(folder), end; it != end; ++it) {
    const std::string name = it->path().filename().string();
    EXPECT_TRUE(name == "grid.tif" || name == "grid.stats") << name << " is left";
  }
}

// A whole-grid upload with the writer's missing cells at the edges of the bands, on a file
// system that makes unnamed files (bands stored as they arrive) and on one that does not
// (everything stored at the end), as rows: answered, stored with those cells missing and the
// others as sent, served back so by the server, and nothing left beside the grid; an upload cut
// half way there leaves the grid's folder as it was.
TEST_F(SaveTest, AnUploadIsStoredAlikeWithOrWithoutUnnamedFiles) {
  struct Case {
    const char* what;
    bool unnamed_files;
  };
  const Case cases[] = {{"unnamed files", true}, {"no unnamed files", false}};
  // Cells the writer sends as missing: the first and last of the first band (512 rows), the
  // first of the rows stored at the end, and inside and at the end of those.
  const std::pair<int, int> holes[] = {{0, 0}, {511, 2047}, {512, 0}, {600, 3}, {767, 2047}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__)
    if (!c.unnamed_files) continue;  // the sanitizer runtime must be the first library loaded
#endif
    fs::remove_all(m_Root);
    MakeGrid("x", kBands);
    const std::string folder = m_Root + "/x";
    Start(c.unnamed_files ? std::map<std::string, std::string>{}
                          : std::map<std::string, std::string>{{"LD_PRELOAD",
                                                                CORVANE_NO_TMPFILE_PRELOAD}},
          ChildLimits{});
    SetWindow("x", false);
    const std::string before = FolderPicture(folder);
    auto write = WriteEverything("x", kBands, true, 5);
    auto& cells_sent = dynamic_cast<CVtrPk_GridOp&>(*write).m_GrdDataINT;
    for (const auto& [r, col] : holes) {
      cells_sent[static_cast<std::size_t>(r) * kBands.cols + col] = -9999;
    }
    const std::string frame = FrameOf(*write);
    const std::size_t part = frame.size() * 3 / 4;

    const int cut = ConnectLoopback(m_Options.port);
    ASSERT_GE(cut, 0);
    ASSERT_TRUE(SendAll(cut, frame.substr(0, part)));
    // A band is stored early only where unnamed files can be made.
    EXPECT_EQ(AwaitUnnamedFile(m_Server->pid(), folder, c.unnamed_files), c.unnamed_files);
    EXPECT_EQ(FolderPicture(folder), before);
    ::close(cut);
    EXPECT_TRUE(PingAnswered());
    EXPECT_FALSE(AwaitUnnamedFile(m_Server->pid(), folder, false));
    EXPECT_EQ(FolderPicture(folder), before);

    const int fd = ConnectLoopback(m_Options.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, frame.substr(0, part)));
    EXPECT_EQ(AwaitUnnamedFile(m_Server->pid(), folder, c.unnamed_files), c.unnamed_files);
    ASSERT_TRUE(SendAll(fd, frame.substr(part)));
    const PacketPtr answer = ReadAnswer(fd);
    ::close(fd);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->m_ErrorCode, ErrNone);

    Cells stored;
    std::string why;
    ASSERT_TRUE(ReadGrid(folder, kBands, &stored, &why)) << why;
    const double missing = stored[0];  // as the library's rows give a missing cell
    EXPECT_NE(missing, 5.0);
    Cells expected(stored.size(), 5.0);
    for (const auto& [r, col] : holes) {
      expected[static_cast<std::size_t>(r) * kBands.cols + col] = missing;
    }
    EXPECT_TRUE(stored == expected) << "the stored grid";
    auto load = BlockRequest(BlockLoad, "x", 1, 0, 0, kBands.rows, kBands.cols);
    load->m_MissingINT = -7;
    const PacketPtr served = Send(*load);
    ASSERT_TRUE(served);
    ASSERT_EQ(served->m_ErrorCode, ErrNone);
    std::vector<int32_t> want(stored.size(), 5);
    for (const auto& [r, col] : holes) want[static_cast<std::size_t>(r) * kBands.cols + col] = -7;
    const auto& got = dynamic_cast<CVtrPk_BlockOp&>(*served).m_BlkDataINT;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end())) << "the cells served";
    EXPECT_FALSE(AwaitUnnamedFile(m_Server->pid(), folder, false));
    for (fs::directory_iterator it(folder), end; it != end; ++it) {
      const std::string name = it->path().filename().string();
      EXPECT_TRUE(name == "grid.tif" || name == "grid.stats") << name << " is left";
    }
    m_Server.reset();
  }
}

// A describe answered by a second server while the first replaces the grid again and again
// always finds it.
TEST_F(SaveTest, TheGridIsNeverMissingWhileItIsReplaced) {
  MakeGrid("x", kShape);
  StartMode(false, "x");
  std::string error;
  auto reader = testing_support::ServerProcess::Start(m_Root, {}, ChildLimits{}, &error);
  ASSERT_TRUE(reader) << error;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) CodeOf(*WriteEverything("x", kShape, i % 2 == 0, i));
    done = true;
  });
  ClientOptions options = m_Options;
  options.port = reader->port();
  int describes = 0, missing = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    auto describe = Request<CVtrPk_GridDescribe>(GridDescribe);
    describe->m_GridName = "x";
    CVtrClient client(options);
    PacketPtr answer;
    if (!client.Exchange(*describe, &answer, &error) || !answer) continue;
    ++describes;
    missing += answer->m_ErrorCode == ErrGridCannotFind ? 1 : 0;
  }
  writer.join();
  EXPECT_GT(describes, 0);
  EXPECT_EQ(missing, 0) << "of " << describes << " describes";
}

// Two servers on one root write one grid at the same moment, again and again: both are
// answered, and the grid then holds one of the two writes whole.
TEST_F(SaveTest, TwoServersWritingOneGridAtOnceBothSucceedAndOneWriteWins) {
  MakeGrid("x", kShape);
  StartMode(false, "x");
  std::string error;
  auto second = testing_support::ServerProcess::Start(m_Root, {}, ChildLimits{}, &error);
  ASSERT_TRUE(second) << error;
  ClientOptions other = m_Options;
  other.port = second->port();
  {
    auto window = Request<CVtrPk_AccWndSet>(AccWndSet);
    window->m_GridName = "x";
    CVtrClient client(other);
    PacketPtr answer;
    ASSERT_TRUE(client.Exchange(*window, &answer, &error)) << error;
  }
  for (int round = 0; round < 6; ++round) {
    const bool grid_write = round % 2 == 0;
    SCOPED_TRACE(::testing::Message() << "round " << round << (grid_write ? " GridWrite" : " BlockWrite"));
    ErrorCode first_code = ErrUnknown, second_code = ErrUnknown;
    std::thread one([&] { first_code = CodeOf(*WriteEverything("x", kShape, grid_write, 100 + round)); });
    std::thread two([&] {
      CVtrClient client(other);
      PacketPtr answer;
      if (client.Exchange(*WriteEverything("x", kShape, grid_write, 200 + round), &answer, &error) &&
          answer) {
        second_code = static_cast<ErrorCode>(answer->m_ErrorCode);
      }
    });
    one.join();
    two.join();
    EXPECT_EQ(first_code, ErrNone);
    EXPECT_EQ(second_code, ErrNone);
    Cells cells;
    ASSERT_TRUE(ReadGrid(m_Root + "/x", kShape, &cells, &error)) << error;
    const auto ones = std::count(cells.begin(), cells.end(), 100.0 + round);
    const auto twos = std::count(cells.begin(), cells.end(), 200.0 + round);
    EXPECT_TRUE(ones == static_cast<long>(cells.size()) || twos == static_cast<long>(cells.size()))
        << ones << " cells of the first write and " << twos << " of the second";
  }
}

// A small disk: a hollow block write needs room for the tiles it touches only; one that finds
// no room fails with ErrGridCannotWrite and leaves the grid readable and described, also after
// a restart.
TEST_F(SaveTest, AFullDiskFailsSmallWritesCleanly) {
  const std::string disk = m_Temp.Sub("disk");
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=20m") != 0) {
    GTEST_SKIP() << "cannot mount a 20 MiB tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  m_Root = disk + "/root";
  // 4096 x 4096 float cells: 64 MiB were every tile stored, none is yet (a sparse grid).
  const GridShape big{4096, 4096, 0, 0, 10};
  fs::create_directories(m_Root);
  Start({{"VTR_RAM_CEILING_MB", "1"}}, ChildLimits{});
  {
    auto window = Request<CVtrPk_AccWndMake>(AccWndMake);
    window->m_GrdCountY = big.rows;
    window->m_GrdCountX = big.cols;
    window->m_CellSize = big.cell_size;
    ASSERT_EQ(CodeOf(*window), ErrNone);
    auto create = Request<CVtrPk_GridCreate>(GridCreate);
    create->m_GridName = "g";
    create->m_GrdCellType = 2;
    ASSERT_EQ(CodeOf(*create), ErrNone);
  }
  auto block_at = [](int row, int col, float value) {
    auto block = BlockRequest(BlockWrite, "g", 2, row, col, 2, 2);
    block->m_BlkDataFLT.assign(4, value);
    return block;
  };
  // Fill the disk but for a little more than two tiles (the tile and its journal).
  {
    std::ofstream filler(disk + "/filler", std::ios::binary);
    const std::string chunk(1 << 16, 'f');
    for (int i = 0; i < 20 * 16; ++i) filler.write(chunk.data(), chunk.size());
  }
  fs::resize_file(disk + "/filler", fs::file_size(disk + "/filler") - 640 * 1024);
  EXPECT_EQ(CodeOf(*block_at(10, 10, 5.0f)), ErrNone) << "one tile and its journal fit";
  // Now nothing is left: the next write into a new tile fails, and nothing changed.
  {
    std::ofstream more(disk + "/more", std::ios::binary);
    const std::string chunk(1 << 16, 'm');
    while (more.write(chunk.data(), chunk.size())) {
    }
  }
  EXPECT_EQ(CodeOf(*block_at(3000, 3000, 6.0f)), ErrGridCannotWrite);
  EXPECT_EQ(CodeOf(*block_at(11, 11, 6.0f)), ErrGridCannotWrite) << "a write into a stored tile";
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "after the failed writes" : "after a restart");
    auto load = BlockRequest(BlockLoad, "g", 2, 10, 10, 2, 2);
    PacketPtr answer = Send(*load);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->m_ErrorCode, ErrNone);
    const auto& cells = dynamic_cast<CVtrPk_BlockOp&>(*answer).m_BlkDataFLT;
    EXPECT_EQ(std::vector<float>(cells.begin(), cells.end()), std::vector<float>(4, 5.0f));
    auto far = BlockRequest(BlockLoad, "g", 2, 3000, 3000, 1, 1);
    answer = Send(*far);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->m_ErrorCode, ErrNone);
    auto describe = Request<CVtrPk_GridDescribe>(GridDescribe);
    describe->m_GridName = "g";
    answer = Send(*describe);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->m_ErrorCode, ErrNone);
    EXPECT_EQ(dynamic_cast<CVtrPk_GridDescribe&>(*answer).m_StatMax, 5.0);
    m_Server.reset();
    Start({{"VTR_RAM_CEILING_MB", "1"}}, ChildLimits{});
    auto window = Request<CVtrPk_AccWndSet>(AccWndSet);
    window->m_GridName = "g";
    ASSERT_EQ(CodeOf(*window), ErrNone);
  }
  fs::remove(disk + "/more");
  fs::remove(disk + "/filler");
  EXPECT_EQ(CodeOf(*block_at(3000, 3000, 6.0f)), ErrNone) << "with room again";
}

}  // namespace
}  // namespace stress
}  // namespace vantrel
