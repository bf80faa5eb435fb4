// Describe, create, copy, kill and list against the real server, by packets and by `corvane`.
#include <algorithm>
#include <fstream>

#include "tests/e2e/grid_e2e_helpers.h"

namespace vantrel {
namespace e2e {
namespace {

// Puts the sample grids into the root of the running server and adds short forms of the copy, kill
// and list requests. These return the whole answer, so a test can check the names in it as well as
// the code.
class GridE2eTest : public GridServerTest {
 protected:
  void SetUp() override {
    GridServerTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the sample program would run with no server and no root folder prepared.
    if (IsSkipped() || HasFatalFailure()) return;
    // The sample grids, written beside the running server as another program would.
    auto made = testing_support::RunProgram(testing_support::BinDir() + "/corvane-demo-root", {m_Root});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  std::shared_ptr<CVtrPk_GridCopy> Copy(const std::string& from, const std::string& to) {
    auto packet = std::make_shared<CVtrPk_GridCopy>();
    packet->m_SrcGridName = from;
    packet->m_DstGridName = to;
    return Ask(packet, GridCopy);
  }
  std::shared_ptr<CVtrPk_GridKill> Kill(const std::string& name) {
    auto packet = std::make_shared<CVtrPk_GridKill>();
    packet->m_GridName = name;
    return Ask(packet, GridKill);
  }
  std::shared_ptr<CVtrPk_GridList> List(const std::string& root) {
    auto packet = std::make_shared<CVtrPk_GridList>();
    packet->m_Root = root;
    return Ask(packet, GridList);
  }
};

TEST_F(GridE2eTest, GridsAreDescribedCreatedCopiedKilledAndListed) {
  auto terrain = Describe("terrain");  // no window needed
  ASSERT_EQ(terrain->m_ErrorCode, ErrNone);
  EXPECT_EQ(terrain->m_GridName, Abs("terrain"));
  EXPECT_EQ(terrain->m_GrdCellType, 2);
  EXPECT_EQ(terrain->m_GrdCountY, 512);
  EXPECT_DOUBLE_EQ(terrain->m_CellSize, 30);
  EXPECT_LT(terrain->m_StatMin, terrain->m_StatMax);
  // Describing works without a window, but creating does not, because a new grid takes its extent
  // from the window.
  EXPECT_EQ(CreateGrid("made", 1), ErrGridNoAccessWindow);

  auto set = std::make_shared<CVtrPk_AccWndSet>();
  // The window is taken over from an existing grid, so "made" gets the 512 columns of "landcover"
  // below.
  set->m_GridName = "landcover";
  ASSERT_EQ(Ask(set, AccWndSet)->m_ErrorCode, ErrNone);
  EXPECT_EQ(CreateGrid("made", 1), ErrNone);
  EXPECT_EQ(CreateGrid("made", 1), ErrGridAlreadyExists);
  EXPECT_EQ(Describe("made")->m_GrdCountX, 512);

  // Both names are wrong at once: the source does not exist and the destination does. The answer
  // shows that the existing destination is reported, and both names come back as absolute paths.
  auto refused = Copy("nothing", "made");
  EXPECT_EQ(refused->m_ErrorCode, ErrGridAlreadyExists);
  EXPECT_EQ(refused->m_SrcGridName, Abs("nothing"));
  EXPECT_EQ(refused->m_DstGridName, Abs("made"));
  EXPECT_EQ(Copy("terrain", "terrain2")->m_ErrorCode, ErrNone);
  // Equal means show that the cells were copied, not just the description.
  EXPECT_DOUBLE_EQ(Describe("terrain2")->m_StatMean, terrain->m_StatMean);

  auto listed = List("");
  ASSERT_EQ(listed->m_ErrorCode, ErrNone);
  std::vector<std::string> names = listed->m_GridNames;
  // Sorted so that the test does not depend on the order in which the server lists the grids.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"landcover", "made", "terrain", "terrain2"}));

  EXPECT_EQ(Kill("terrain2")->m_ErrorCode, ErrNone);
  EXPECT_EQ(Kill("terrain2")->m_ErrorCode, ErrGridCannotFind);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the request. A path that is a plain file gets the same error as one that does not exist.
  std::ofstream(m_Root + "/plain.txt") << "x";
  EXPECT_EQ(List(Abs("plain.txt"))->m_ErrorCode, ErrGridCannotFind);
  EXPECT_EQ(List(Abs("missing"))->m_ErrorCode, ErrGridCannotFind);
}

TEST_F(GridE2eTest, CorvaneGridCommandsAnswerWithExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string in_output;  // expected in standard output
  };
  // The cases form one session and their order matters. "create early" fails with 1 before a
  // window is set and succeeds after it, and "copy" has to be made before it can be refused,
  // listed and deleted. Exit code 1 stands for a request the server refused, 2 for a command line
  // that is not valid.
  const Case cases[] = {
      {{"describe", "terrain"}, 0, "512 rows x 512 columns"},
      {{"--json", "describe", "landcover"}, 0, "\"cell_type\":\"int\""},
      {{"describe", "nothing"}, 1, ""},
      {{"describe"}, 2, ""},
      {{"create", "early"}, 1, ""},  // no window yet
      {{"window", "set", "terrain"}, 0, "512 rows x 512 columns"},
      {{"window", "set", "landcover"}, 1, "512 rows"},  // kept, and reported
      {{"create", "early", "--type", "int"}, 0, "created " + Abs("early")},
      {{"create", "other", "--type", "text"}, 2, ""},
      {{"copy", "terrain", "copy"}, 0, "copied"},
      {{"copy", "terrain", "copy"}, 1, ""},
      {{"--json", "list"}, 0, "\"copy\""},
      {{"kill", "copy"}, 0, "deleted " + Abs("copy")},
      {{"kill", "copy"}, 1, ""},
      {{"describe", "--help"}, 0, "usage: corvane describe GRID"},
  };
  for (const Case& c : cases) {
    // The trace names the command line, since many cases share the same two checks.
    SCOPED_TRACE(Joined(c.args));
    auto run = Corvane(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.out.find(c.in_output), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace e2e
}  // namespace vantrel
