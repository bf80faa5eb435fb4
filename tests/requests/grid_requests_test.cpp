// Describe, create, copy, kill and list, handled in-process over a temporary root.
#include <fstream>

#include "tests/requests/requests_fixture.h"

namespace vantrel {
namespace requests_test {
namespace {

// Exercises the requests that work on whole stored grids: describing, creating, copying, deleting
// and listing them by name. Each helper fills one kind of packet and returns the processor's
// answer, and the tests then compare that answer with a second request or with the files on disk.
// Creating needs an access window to be made first, while describing, copying, deleting and
// listing are also run without one. The last test repeats the operations with names that point
// outside the root.
class GridRequestsTest : public RequestsTest {
 protected:
  std::shared_ptr<CVtrPk_GridDescribe> Describe(const std::string& name) {
    auto packet = std::make_shared<CVtrPk_GridDescribe>();
    packet->m_GridName = name;
    return Send(packet, GridDescribe);
  }
  // The cell type comes from the caller. The geometry set below differs from every window used
  // here, so a grid made from it by mistake would show up in Describe.
  std::shared_ptr<CVtrPk_GridCreate> Create(const std::string& name, int type = 2) {
    auto packet = std::make_shared<CVtrPk_GridCreate>();
    packet->m_GridName = name;
    packet->m_GrdCellType = type;
    packet->m_GrdCountY = 99;  // not read: the window decides
    packet->m_GrdCountX = 77;
    packet->m_CellSize = 3;
    return Send(packet, GridCreate);
  }
  std::shared_ptr<CVtrPk_GridCopy> Copy(const std::string& from, const std::string& to) {
    auto packet = std::make_shared<CVtrPk_GridCopy>();
    packet->m_SrcGridName = from;
    packet->m_DstGridName = to;
    return Send(packet, GridCopy);
  }
  std::shared_ptr<CVtrPk_GridKill> Kill(const std::string& name) {
    auto packet = std::make_shared<CVtrPk_GridKill>();
    packet->m_GridName = name;
    return Send(packet, GridKill);
  }
  std::shared_ptr<CVtrPk_GridList> List(const std::string& root) {
    auto packet = std::make_shared<CVtrPk_GridList>();
    packet->m_Root = root;
    return Send(packet, GridList);
  }
  // On disk a grid is a folder that holds grid.tif.
  bool IsGrid(const std::string& path) { return fs::is_regular_file(path + "/grid.tif"); }
  // Makes a folder without grid.tif, which the processor does not count as a grid.
  void PlainFolder(const std::string& path) {
    fs::create_directories(path);
    std::ofstream(path + "/notes.txt") << "not a grid";
  }
};

TEST_F(GridRequestsTest, DescribeNeedsNoWindowAndAnswersTheResolvedPath) {
  MakeGrid(Abs("g"), FloatSpec());
  auto r = Describe("g");
  ASSERT_EQ(r->m_ErrorCode, ErrNone);
  EXPECT_EQ(r->m_GridName, Abs("g"));
  EXPECT_EQ(r->m_GrdCellType, 2);
  EXPECT_EQ(r->m_GrdCountY, 4);
  EXPECT_EQ(r->m_GrdCountX, 5);
  EXPECT_DOUBLE_EQ(r->m_CoordXLL, 1000);
  EXPECT_DOUBLE_EQ(r->m_CoordYLL, 2000);
  EXPECT_DOUBLE_EQ(r->m_CellSize, 10);
  EXPECT_DOUBLE_EQ(r->m_StatMin, 0);    // the missing cell is not counted
  EXPECT_DOUBLE_EQ(r->m_StatMax, 304);
  EXPECT_EQ(r->m_ActionType, atResponse);

  EXPECT_EQ(Describe(Abs("g"))->m_GridName, Abs("g"));  // absolute names come back unchanged
  auto missing = Describe("nope");
  EXPECT_EQ(missing->m_ErrorCode, ErrGridCannotFind);
  // The name comes back as sent when the grid is not found; only a successful answer holds the
  // resolved path.
  EXPECT_EQ(missing->m_GridName, "nope");
}

TEST_F(GridRequestsTest, CreateTakesTheWindowGeometry) {
  EXPECT_EQ(Create("before")->m_ErrorCode, ErrGridNoAccessWindow);
  // The refusal comes before anything is written, so no empty folder is left behind.
  EXPECT_FALSE(fs::exists(Abs("before")));

  ASSERT_EQ(MakeWindow(FloatSpec()), ErrNone);
  PlainFolder(Abs("plain"));
  auto made = Create("plain", 1);  // a plain folder makes room for the grid
  ASSERT_EQ(made->m_ErrorCode, ErrNone);
  EXPECT_EQ(made->m_GridName, Abs("plain"));
  EXPECT_EQ(made->m_GrdCountY, 99);  // the request's geometry comes back as sent
  auto described = Describe("plain");
  ASSERT_EQ(described->m_ErrorCode, ErrNone);
  // The type follows the request while the rows, columns and cell size follow the window.
  EXPECT_EQ(described->m_GrdCellType, 1);
  EXPECT_EQ(described->m_GrdCountY, 4);
  EXPECT_EQ(described->m_GrdCountX, 5);
  EXPECT_DOUBLE_EQ(described->m_CellSize, 10);
  // The old folder is replaced and not added to, so files that were in it are gone.
  EXPECT_FALSE(fs::exists(Abs("plain/notes.txt")));

  MakeGrid(Abs("full"), FloatSpec());
  auto again = Create("full");
  EXPECT_EQ(again->m_ErrorCode, ErrGridAlreadyExists);
  EXPECT_DOUBLE_EQ(Describe("full")->m_StatMax, 304);  // the stored cells are untouched
}

TEST_F(GridRequestsTest, CopyRefusalsComeInOrderWithBothNamesResolved) {
  MakeGrid(Abs("src"), FloatSpec());
  MakeGrid(Abs("taken"), IntSpec());
  PlainFolder(Abs("plain"));
  struct Case {
    const char* from;
    const char* to;
    ErrorCode code;
  };
  // The cases share one root and build on each other. The failed copy to "fresh" must leave
  // nothing there, or the last case would end in ErrGridAlreadyExists.
  const Case cases[] = {
      {"absent", "taken", ErrGridAlreadyExists},  // the destination is tested first
      {"src", "taken", ErrGridAlreadyExists},
      {"absent", "fresh", ErrGridCannotFind},
      {"src", "plain", ErrNone},
      {"src", "fresh", ErrNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    auto r = Copy(c.from, c.to);
    EXPECT_EQ(r->m_ErrorCode, c.code);
    // Both names are resolved even when the copy is refused, unlike the names in failed describe
    // and kill answers.
    EXPECT_EQ(r->m_SrcGridName, Abs(c.from));
    EXPECT_EQ(r->m_DstGridName, Abs(c.to));
  }
  EXPECT_DOUBLE_EQ(Describe("fresh")->m_StatMax, 304);
  EXPECT_DOUBLE_EQ(Describe("plain")->m_StatMax, 304);
  EXPECT_EQ(Describe("taken")->m_GrdCellType, 1);  // never overwritten
}

TEST_F(GridRequestsTest, KillDropsTheCachedLayerEvenWhenTheGridIsGone) {
  MakeGrid(Abs("g"), FloatSpec());
  ASSERT_EQ(MakeWindow(FloatSpec()), ErrNone);
  // Loading cells is what brings the layer into the cache; storing the grid and making the window
  // are only the preparation.
  auto load = std::make_shared<CVtrPk_GridOp>();
  load->m_GridName = "g";
  ASSERT_EQ(Send(load, GridLoad)->m_ErrorCode, ErrNone);
  // Without this check the count of 0 at the end would also pass if the layer had never been
  // cached.
  ASSERT_EQ(CLayerCache::Entries().count("g"), 1u);

  fs::remove_all(Abs("g"));  // another program deletes it
  auto r = Kill("g");
  // The client is told that the grid was not found, yet the cached layer goes too. Otherwise a
  // later load could still return cells of a grid that no longer exists.
  EXPECT_EQ(r->m_ErrorCode, ErrGridCannotFind);
  EXPECT_EQ(r->m_GridName, "g");
  EXPECT_EQ(CLayerCache::Entries().count("g"), 0u);
}

TEST_F(GridRequestsTest, KillDeletesAndReportsADeleteThatFailed) {
  MakeGrid(Abs("g"), FloatSpec());
  auto r = Kill("g");
  EXPECT_EQ(r->m_ErrorCode, ErrNone);
  // The deleted grid is named by its resolved path, whereas a kill that finds nothing returns the
  // name as sent.
  EXPECT_EQ(r->m_GridName, Abs("g"));
  EXPECT_FALSE(IsGrid(Abs("g")));

  MakeGrid(Abs("stuck"), FloatSpec());
  if (!Freeze(Abs("stuck"))) GTEST_SKIP() << "cannot make a folder immutable here";
  auto stuck = Kill("stuck");
  EXPECT_EQ(stuck->m_ErrorCode, ErrGridIOException);  // the grid is still there
  EXPECT_TRUE(IsGrid(Abs("stuck")));
}

TEST_F(GridRequestsTest, ListReportsGridsOneLevelDeep) {
  // An empty name lists the root itself, and a root without grids is a success with an empty list.
  EXPECT_EQ(List("")->m_ErrorCode, ErrNone);
  EXPECT_TRUE(List("")->m_GridNames.empty());

  MakeGrid(Abs("g"), FloatSpec());
  // Must not appear in the list of the root: "sub" is not a grid itself, and its contents are not
  // searched.
  MakeGrid(Abs("sub/nested"), IntSpec());
  PlainFolder(Abs("plain"));
  std::ofstream(Abs("file.txt")) << "x";
  auto r = List("");
  ASSERT_EQ(r->m_ErrorCode, ErrNone);
  // The list holds bare folder names and not paths; the plain folder and the loose file are passed
  // over.
  EXPECT_EQ(r->m_GridNames, std::vector<std::string>{"g"});
  EXPECT_EQ(List(Abs("sub"))->m_GridNames, std::vector<std::string>{"nested"});

  struct Case {
    std::string root;
    ErrorCode code;
  };
  // A file and a missing folder are answered with the same code, and the root comes back as it was
  // sent.
  const Case cases[] = {{Abs("file.txt"), ErrGridCannotFind}, {Abs("missing"), ErrGridCannotFind}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto listed = List(c.root);
    EXPECT_EQ(listed->m_ErrorCode, c.code);
    EXPECT_EQ(listed->m_Root, c.root);
  }
}

// Names that lead out of the root: nothing outside it is described, listed, created, copied
// over or removed.
TEST_F(GridRequestsTest, NothingOutsideTheRootIsReached) {
  MakeGrid(Abs("g"), FloatSpec());
  // A real grid is placed outside, so that ErrGridCannotFind below cannot simply mean that there
  // was nothing to find.
  MakeGrid(m_Outside + "/decoy", IntSpec());
  PlainFolder(m_Outside + "/plain");
  const auto decoy_size = fs::file_size(m_Outside + "/decoy/grid.tif");
  // Without a window Create would stop at ErrGridNoAccessWindow, and its check on the path would
  // not be seen.
  ASSERT_EQ(MakeWindow(FloatSpec()), ErrNone);

  // The same outside folder is spelled as a climb, a step down followed by two up, an absolute
  // path, with backslashes, and behind a leading dot.
  const std::string escapes[] = {"../outside/", "a/../../outside/", m_Outside + "/",
                                 "..\\outside\\", "./../outside/"};
  for (const std::string& prefix : escapes) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(Describe(prefix + "decoy")->m_ErrorCode, ErrGridCannotFind);
    EXPECT_EQ(Kill(prefix + "decoy")->m_ErrorCode, ErrGridCannotFind);
    EXPECT_EQ(Create(prefix + "decoy")->m_ErrorCode, ErrGridCannotCreate);
    // Inside the root a plain folder is replaced by Create, so out here the same request would
    // wipe notes.txt if it were let through.
    EXPECT_EQ(Create(prefix + "plain")->m_ErrorCode, ErrGridCannotCreate);
    EXPECT_EQ(Create(prefix + "made")->m_ErrorCode, ErrGridCannotCreate);
    EXPECT_EQ(Copy("g", prefix + "plain")->m_ErrorCode, ErrGridCannotCopy);
    EXPECT_EQ(Copy("g", prefix + "copied")->m_ErrorCode, ErrGridCannotCopy);
    EXPECT_EQ(Copy(prefix + "decoy", "stolen")->m_ErrorCode, ErrGridCannotFind);
    // Drops the final slash or backslash, so the request names the outside folder itself.
    auto listed = List(prefix.substr(0, prefix.size() - 1));
    EXPECT_EQ(listed->m_ErrorCode, ErrGridCannotFind);
    EXPECT_TRUE(listed->m_GridNames.empty());
  }
  EXPECT_EQ(List(m_Temp.path())->m_ErrorCode, ErrGridCannotFind);  // the root's parent
  // The answers alone do not show what happened on disk, so the outside folder is checked as well:
  // same file size, notes still there, nothing new.
  EXPECT_EQ(fs::file_size(m_Outside + "/decoy/grid.tif"), decoy_size);
  EXPECT_TRUE(fs::exists(m_Outside + "/plain/notes.txt"));
  EXPECT_FALSE(fs::exists(m_Outside + "/made"));
  EXPECT_FALSE(fs::exists(m_Outside + "/copied"));
  EXPECT_FALSE(fs::exists(Abs("stolen")));
}

}  // namespace
}  // namespace requests_test
}  // namespace vantrel
