// Grid names and list roots that lead out of the server's root: nothing outside it is
// described, listed, created, copied over, removed or used as a window. The server runs with its
// root as working folder, so relative list roots such as "../outside" name the real sibling.
#include "tests/e2e/grid_e2e_helpers.h"

namespace vantrel {
namespace e2e {
namespace {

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

}  // namespace
}  // namespace e2e
}  // namespace vantrel
