// Grid names and list roots that lead out of the server's root: nothing outside it is
// described, listed, created, copied over, removed or used as a window. The server runs with its
// root as working folder, so relative list roots such as "../outside" name the real sibling.
#include <sys/stat.h>

#include <functional>

#include "tests/e2e/grid_e2e_helpers.h"

namespace vantrel {
namespace e2e {
namespace {

namespace fs = boost::filesystem;

// Every entry below `folder`, links not followed: its kind, and for a file its size,
// modification time and a hash of its content. `skip` (a name directly inside) is left out.
std::map<std::string, std::string> Snapshot(const std::string& folder,
                                            const std::string& skip = "") {
  std::map<std::string, std::string> entries;
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    const std::string path = it->path().string();
    const std::string relative = path.substr(folder.size() + 1);
    if (!skip.empty() && relative == skip) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string& what = entries[relative];
    if (S_ISLNK(st.st_mode)) {
      what = "link to " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      what = "folder";
    } else {
      what = "file " + std::to_string(st.st_size) + " bytes, mtime " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
             ", hash " + std::to_string(std::hash<std::string>()(ReadFile(path)));
    }
  }
  return entries;
}

class TraversalE2eTest : public GridServerTest {
 protected:
  void SetUp() override {
    GridServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    m_Outside = m_Temp.Sub("outside");
    // The decoys: a real grid and a plain folder beside the root.
    auto made = testing_support::RunProgram(testing_support::BinDir() + "/corvane-demo-root",
                                            {m_Outside});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    boost::filesystem::create_directories(m_Outside + "/plain");
    std::ofstream(m_Outside + "/plain/notes.txt") << "keep me";
    m_DecoySize = boost::filesystem::file_size(m_Outside + "/terrain/grid.tif");
  }
  std::string m_Outside;
  uintmax_t m_DecoySize = 0;
};

TEST_F(TraversalE2eTest, NothingOutsideTheRootIsTouched) {
  // First setup from a decoy: no window.
  auto set = std::make_shared<CVtrPk_AccWndSet>();
  set->m_GridName = "../outside/terrain";
  EXPECT_EQ(Ask(set, AccWndSet)->m_ErrorCode, ErrGridNoAccessWindow);
  ASSERT_EQ(MakeWindow(512, 512, 500000, 4100000, 30)->m_ErrorCode, ErrNone);
  ASSERT_EQ(WriteFloatGrid("inside", Ramp(512, 512), 512, 512, 500000, 4100000, 30), ErrNone);

  const std::string prefixes[] = {"../outside/", "a/../../outside/", m_Outside + "/",
                                  "..\\outside\\", "a\\..\\..\\outside\\"};
  for (const std::string& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(Describe(prefix + "terrain")->m_ErrorCode, ErrGridCannotFind);
    auto kill = std::make_shared<CVtrPk_GridKill>();
    kill->m_GridName = prefix + "terrain";
    EXPECT_EQ(Ask(kill, GridKill)->m_ErrorCode, ErrGridCannotFind);
    EXPECT_EQ(CreateGrid(prefix + "terrain", 2), ErrGridCannotCreate);
    EXPECT_EQ(CreateGrid(prefix + "plain", 2), ErrGridCannotCreate);
    EXPECT_EQ(CreateGrid(prefix + "new", 2), ErrGridCannotCreate);
    for (const char* target : {"plain", "copied"}) {
      auto copy = std::make_shared<CVtrPk_GridCopy>();
      copy->m_SrcGridName = "inside";
      copy->m_DstGridName = prefix + target;
      EXPECT_EQ(Ask(copy, GridCopy)->m_ErrorCode, ErrGridCannotCopy) << target;
    }
    auto steal = std::make_shared<CVtrPk_GridCopy>();
    steal->m_SrcGridName = prefix + "terrain";
    steal->m_DstGridName = "stolen";
    EXPECT_EQ(Ask(steal, GridCopy)->m_ErrorCode, ErrGridCannotFind);
    auto load = Load(prefix + "terrain");
    EXPECT_NE(load->m_ErrorCode, ErrNone);
    EXPECT_TRUE(load->m_GrdDataFLT.empty());
    auto list = std::make_shared<CVtrPk_GridList>();
    list->m_Root = prefix.substr(0, prefix.size() - 1);
    list = Ask(list, GridList);
    EXPECT_EQ(list->m_ErrorCode, ErrGridCannotFind);
    EXPECT_TRUE(list->m_GridNames.empty());
  }
  auto parent = std::make_shared<CVtrPk_GridList>();
  parent->m_Root = "..";
  EXPECT_EQ(Ask(parent, GridList)->m_ErrorCode, ErrGridCannotFind);

  EXPECT_EQ(boost::filesystem::file_size(m_Outside + "/terrain/grid.tif"), m_DecoySize);
  EXPECT_TRUE(boost::filesystem::exists(m_Outside + "/landcover/grid.tif"));
  EXPECT_EQ(ReadFile(m_Outside + "/plain/notes.txt"), "keep me");
  EXPECT_FALSE(boost::filesystem::exists(m_Outside + "/new"));
  EXPECT_FALSE(boost::filesystem::exists(m_Outside + "/copied"));
  EXPECT_FALSE(boost::filesystem::exists(m_Root + "/stolen"));
  EXPECT_EQ(Describe(m_Root + "/inside")->m_ErrorCode, ErrNone);  // absolute inside still works
}

// A request on one name: its answer, and the code it must give in solid and in hollow mode.
struct RequestCase {
  const char* label;
  std::function<PacketPtr(const std::string& name)> ask;
  ErrorCode solid;
  ErrorCode hollow;
};

// Cells in an answer (the answer of a refused request carries none).
bool CarriesCells(const PacketPtr& answer) {
  if (auto grid = std::dynamic_pointer_cast<CVtrPk_GridOp>(answer)) {
    return !grid->m_GrdDataFLT.empty() || !grid->m_GrdDataINT.empty();
  }
  if (auto block = std::dynamic_pointer_cast<CVtrPk_BlockOp>(answer)) {
    return !block->m_BlkDataFLT.empty() || !block->m_BlkDataINT.empty();
  }
  if (auto list = std::dynamic_pointer_cast<CVtrPk_GridList>(answer)) {
    return !list->m_GridNames.empty();
  }
  return false;
}

// Every request that takes a name, in both memory modes, over a root holding links out of it
// (to a folder, to grids, to a link, dangling, from a sub-folder, from inside a grid folder) and
// links that stay inside, with the decoys beside it.
class NamedRequestE2eTest : public TraversalE2eTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Hollow() const { return GetParam(); }
  std::map<std::string, std::string> Environment() override {
    return {{"VTR_RAM_CEILING_MB", Hollow() ? "1" : "400"}};
  }

  void SetUp() override {
    TraversalE2eTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(m_Root + "/sub");
    fs::create_directories(m_Root + "/trap");
    fs::create_symlink("../outside", m_Root + "/lnk");
    fs::create_symlink("../outside/terrain", m_Root + "/lnkgrid");
    fs::create_symlink("lnkgrid", m_Root + "/lnklnk");
    fs::create_symlink(m_Outside + "/landcover", m_Root + "/lnkabs");
    fs::create_symlink("../outside/fresh", m_Root + "/dangling");
    fs::create_symlink("../../outside", m_Root + "/sub/up");
    // A grid folder inside whose files are the outside grid's.
    fs::create_symlink("../../outside/terrain/grid.tif", m_Root + "/trap/grid.tif");
    fs::create_symlink("../../outside/terrain/grid.stats", m_Root + "/trap/grid.stats");
    // Links that stay inside.
    fs::create_symlink("inside", m_Root + "/alias");
    fs::create_symlink("../alias", m_Root + "/sub/alias2");
  }

  // Every request that takes a name but the window set, each on the name it is given (copies
  // from `source` when the name is the destination).
  std::vector<RequestCase> Requests(const std::string& source) {
    auto grid_op = [this](const std::string& name) {
      auto p = GridOp(name, 512, 512, 500000, 4100000, 30, 2);
      p->m_GrdDataFLT.assign(512 * 512, 9.5f);
      return p;
    };
    return {
        {"describe", [this](const std::string& n) { return PacketPtr(Describe(n)); },
         ErrGridCannotFind, ErrGridCannotFind},
        {"create",
         [this](const std::string& n) {
           auto p = std::make_shared<CVtrPk_GridCreate>();
           p->m_GridName = n;
           p->m_GrdCellType = 2;
           return PacketPtr(Ask(p, GridCreate));
         },
         ErrGridCannotCreate, ErrGridCannotCreate},
        {"copy from",
         [this](const std::string& n) {
           auto p = std::make_shared<CVtrPk_GridCopy>();
           p->m_SrcGridName = n;
           p->m_DstGridName = "stolen";
           return PacketPtr(Ask(p, GridCopy));
         },
         ErrGridCannotFind, ErrGridCannotFind},
        {"copy to",
         [this, source](const std::string& n) {
           auto p = std::make_shared<CVtrPk_GridCopy>();
           p->m_SrcGridName = source;
           p->m_DstGridName = n;
           return PacketPtr(Ask(p, GridCopy));
         },
         ErrGridCannotCopy, ErrGridCannotCopy},
        {"kill",
         [this](const std::string& n) {
           auto p = std::make_shared<CVtrPk_GridKill>();
           p->m_GridName = n;
           return PacketPtr(Ask(p, GridKill));
         },
         ErrGridCannotFind, ErrGridCannotFind},
        {"list",
         [this](const std::string& n) {
           auto p = std::make_shared<CVtrPk_GridList>();
           p->m_Root = n;
           return PacketPtr(Ask(p, GridList));
         },
         ErrGridCannotFind, ErrGridCannotFind},
        {"GridLoad", [this](const std::string& n) { return PacketPtr(Load(n)); }, ErrGridCannotFind,
         ErrGridTooBig},
        {"GridWrite",
         [this, grid_op](const std::string& n) { return PacketPtr(Ask(grid_op(n), GridWrite)); },
         ErrGridCannotCreate, ErrGridTooBig},
        {"BlockLoad",
         [this](const std::string& n) { return PacketPtr(Ask(Block(n, 0, 0, 4, 4, 2), BlockLoad)); },
         ErrGridCannotFind, ErrGridCannotFind},
        {"BlockWrite",
         [this](const std::string& n) {
           auto p = Block(n, 0, 0, 2, 2, 2);
           p->m_BlkDataFLT.assign(4, 9.5f);
           return PacketPtr(Ask(p, BlockWrite));
         },
         ErrGridCannotFind, ErrGridCannotFind},
    };
  }

  // Both folders as they stand; the log inside the root is left out, as it grows on purpose.
  std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> Snapshots() {
    return {Snapshot(m_Outside), Snapshot(m_Root, "kestovan_log.txt")};
  }
};

// The names that must be no grid.
std::vector<std::string> RefusedNames(const std::string& root, const std::string& outside) {
  using namespace std::string_literals;
  return {
      "lnk/terrain", "lnk/plain", "lnk/new", "lnkgrid", "lnklnk", "lnkabs", "dangling",
      "sub/up/landcover", "sub/up/fresh", root + "/lnkgrid", root + "/lnk/terrain", "trap",
      // Cut at the NUL, these lead out; read as a whole they lead back in.
      "../outside/terrain\0/../../root/inside"s, outside + "/terrain\0/../../root/inside"s,
      // Cut at the NUL, these name a grid inside.
      "inside\0x"s, "inside\0"s, "\0inside"s, "\0"s, "alias\0/../lnkgrid"s,
  };
}

// Names that hold a NUL byte or pass through a link out of the root: every request refuses each
// of them, and neither the folder beside the root nor the root itself changes. Links that stay
// inside the root keep working.
TEST_P(NamedRequestE2eTest, NoNameLeadsOutOfTheRootAndLinksInsideKeepWorking) {
  const std::vector<std::string> names = RefusedNames(m_Root, m_Outside);
  const auto before = Snapshots();

  // No window yet: a window set from any of them sets none and writes nothing.
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    auto set = std::make_shared<CVtrPk_AccWndSet>();
    set->m_GridName = name;
    EXPECT_EQ(Ask(set, AccWndSet)->m_ErrorCode, ErrGridNoAccessWindow);
    ASSERT_EQ(Snapshots(), before);
  }

  auto window = MakeWindow(512, 512, 500000, 4100000, 30);
  ASSERT_EQ(window->m_ErrorCode, ErrNone);
  ASSERT_EQ(window->m_BlockOnly, Hollow());
  ASSERT_EQ(CreateGrid("inside", 2), ErrNone);
  if (!Hollow()) {
    auto write = GridOp("inside", 512, 512, 500000, 4100000, 30, 2);
    const std::vector<float> ramp = Ramp(512, 512);
    write->m_GrdDataFLT.assign(ramp.begin(), ramp.end());
    ASSERT_EQ(Ask(write, GridWrite)->m_ErrorCode, ErrNone);
  }
  ASSERT_EQ(Describe("inside")->m_ErrorCode, ErrNone);  // its statistics are kept from now on

  const std::vector<RequestCase> requests = Requests("inside");
  const auto settled = Snapshots();
  for (const RequestCase& request : requests) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(request.label) + " " + testing::PrintToString(name));
      const PacketPtr answer = request.ask(name);
      ASSERT_TRUE(answer);
      // Listed, the trap is a folder inside like any other, holding no grid.
      const bool inside_folder = std::string(request.label) == "list" && name == "trap";
      EXPECT_EQ(answer->m_ErrorCode,
                inside_folder ? ErrNone : Hollow() ? request.hollow : request.solid);
      EXPECT_FALSE(CarriesCells(answer));
      ASSERT_EQ(Snapshots(), settled);
    }
  }

  // The root's listing shows the grids inside and the link that stays inside, no link out.
  auto list = std::make_shared<CVtrPk_GridList>();
  list = Ask(list, GridList);
  ASSERT_EQ(list->m_ErrorCode, ErrNone);
  std::sort(list->m_GridNames.begin(), list->m_GridNames.end());
  EXPECT_EQ(list->m_GridNames, (std::vector<std::string>{"alias", "inside"}));

  // Links that stay inside lead to the grid they name, for reading and writing alike.
  EXPECT_EQ(Describe("alias")->m_ErrorCode, ErrNone);
  EXPECT_EQ(Describe("sub/alias2")->m_ErrorCode, ErrNone);
  auto put = Block("sub/alias2", 1, 1, 1, 2, 2);
  put->m_BlkDataFLT = {4.25f, 8.5f};
  ASSERT_EQ(Ask(put, BlockWrite)->m_ErrorCode, ErrNone);
  auto got = Ask(Block("sub/alias2", 1, 1, 1, 2, 2), BlockLoad);
  ASSERT_EQ(got->m_ErrorCode, ErrNone);
  EXPECT_EQ(std::vector<float>(got->m_BlkDataFLT.begin(), got->m_BlkDataFLT.end()),
            (std::vector<float>{4.25f, 8.5f}));
  if (!Hollow()) {
    auto load = Load("alias");
    ASSERT_EQ(load->m_ErrorCode, ErrNone);
    ASSERT_EQ(load->m_GrdDataFLT.size(), 512u * 512u);
    EXPECT_EQ(load->m_GrdDataFLT[2], Ramp(512, 512)[2]);
  }
  // Killing through the alias removes the grid it names, inside; the links stay.
  auto kill = std::make_shared<CVtrPk_GridKill>();
  kill->m_GridName = "alias";
  EXPECT_EQ(Ask(kill, GridKill)->m_ErrorCode, ErrNone);
  EXPECT_EQ(Describe("inside")->m_ErrorCode, ErrGridCannotFind);
  EXPECT_TRUE(fs::is_symlink(m_Root + "/alias"));
  EXPECT_EQ(Snapshot(m_Outside), before.first);
}

// The root itself, spelt every way, and folders that hold grids are no grid: nothing in the root
// is created over, replaced, removed or read as one grid, its plain files and log included.
TEST_P(NamedRequestE2eTest, TheRootAndFoldersOfGridsAreNoGrid) {
  std::ofstream(m_Root + "/readme.txt") << "a plain file in the root";
  fs::create_directories(m_Root + "/region");
  const std::string root = fs::absolute(m_Root).string();
  const std::string names[] = {"",          ".",      "./",          root,     root + "/",
                               "sub/..",    "sub/../", "region/a/..", "region", "region/",
                               "region/./", root + "/region"};
  for (const std::string& name : names) {
    SCOPED_TRACE(testing::PrintToString(name));
    auto set = std::make_shared<CVtrPk_AccWndSet>();
    set->m_GridName = name;
    EXPECT_EQ(Ask(set, AccWndSet)->m_ErrorCode, ErrGridNoAccessWindow);
  }
  ASSERT_EQ(MakeWindow(512, 512, 500000, 4100000, 30)->m_ErrorCode, ErrNone);
  for (const char* grid : {"g", "region/a", "region/b"}) ASSERT_EQ(CreateGrid(grid, 2), ErrNone);
  ASSERT_EQ(Describe("g")->m_ErrorCode, ErrNone);

  const auto settled = Snapshots();
  for (const RequestCase& request : Requests("g")) {
    if (std::string(request.label) == "list") continue;  // listing the root is what it is for
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(request.label) + " " + testing::PrintToString(name));
      const PacketPtr answer = request.ask(name);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->m_ErrorCode, Hollow() ? request.hollow : request.solid);
      EXPECT_FALSE(CarriesCells(answer));
      ASSERT_EQ(Snapshots(), settled);
    }
  }
  EXPECT_TRUE(fs::exists(m_Root + "/kestovan_log.txt"));
  for (const char* grid : {"g", "region/a", "region/b"}) {
    EXPECT_EQ(Describe(grid)->m_ErrorCode, ErrNone) << grid;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, NamedRequestE2eTest, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "hollow" : "solid";
                         });

}  // namespace
}  // namespace e2e
}  // namespace vantrel
