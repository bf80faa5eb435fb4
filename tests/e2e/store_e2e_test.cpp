// The real server on a store root (see store_e2e_fixture.h): names that lead out of the prefix
// or into the server's own folder touch nothing, and the log stays on this host.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "objstore/dir_store.h"
#include "tests/e2e/store_e2e_fixture.h"

namespace vantrel {
namespace e2e {
namespace {

// Objects beside the prefix and in the server's own folder, made before the server starts: none
// may be read, listed, replaced or removed through it.
class StoreTraversalE2eTest : public StoreServerTest {
 protected:
  void BeforeStart() override {
    for (const std::string& key : {KeyBeside("pre-evil/g/grid.ptr"), KeyBeside("other/g/grid.ptr"),
                                   KeyBeside("g/grid.ptr"), Key(".corvane/objects/1.tif")}) {
      ASSERT_TRUE(Bucket().Put(key, "decoy", 5, objstore::PutCondition::kAlways, "").ok()) << key;
    }
  }
};

TEST_F(StoreTraversalE2eTest, NamesOutsideThePrefixOrInItsOwnFolderTouchNothing) {
  const std::map<std::string, std::string> before = Objects();
  // A first setup from a grid outside the prefix: no window.
  auto set = std::make_shared<CVtrPk_AccWndSet>();
  set->m_GridName = "../pre-evil/g";
  EXPECT_EQ(Ask(set, AccWndSet)->m_ErrorCode, ErrGridNoAccessWindow);
  ASSERT_EQ(MakeWindow(16, 16)->m_ErrorCode, ErrNone);
  // Nothing stands in the root: an empty listing, not a missing folder.
  auto listed = List("");
  EXPECT_EQ(listed->m_ErrorCode, ErrNone);
  EXPECT_TRUE(listed->m_GridNames.empty());

  const std::string names[] = {"../pre-evil/g", "a/../../pre-evil/g", "..\\pre-evil\\g",
                               "a\\..\\..\\g", StoreRoot() + "-evil/g", AboveRoot() + "/other/g",
                               AboveRoot() + "/g", "/vsis3/other-bucket/pre/g",
                               ".corvane/objects/1.tif", ".corvane", "a/../.corvane/objects",
                               "/etc/hostname", "../../../etc/hostname"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Describe(name)->m_ErrorCode, ErrGridCannotFind);
    auto kill = std::make_shared<CVtrPk_GridKill>();
    kill->m_GridName = name;
    EXPECT_EQ(Ask(kill, GridKill)->m_ErrorCode, ErrGridCannotFind);
    EXPECT_EQ(CreateGrid(name, 2), ErrGridCannotCreate);
    auto copy_from = std::make_shared<CVtrPk_GridCopy>();
    copy_from->m_SrcGridName = name;
    copy_from->m_DstGridName = "stolen";
    EXPECT_EQ(Ask(copy_from, GridCopy)->m_ErrorCode, ErrGridCannotFind);
    auto load = Load(name);
    EXPECT_NE(load->m_ErrorCode, ErrNone);
    EXPECT_TRUE(load->m_GrdDataFLT.empty());
    auto block = Ask(Block(name, 0, 0, 4, 4, 2), BlockLoad);
    EXPECT_NE(block->m_ErrorCode, ErrNone);
    EXPECT_TRUE(block->m_BlkDataFLT.empty());
    auto write = Block(name, 0, 0, 1, 1, 2);
    write->m_BlkDataFLT = {1.0f};
    EXPECT_NE(Ask(write, BlockWrite)->m_ErrorCode, ErrNone);
  }
  for (const std::string& folder : {StoreRoot() + "-evil", AboveRoot(), BucketRoot(),
                                    StoreRoot() + "/..", StoreRoot() + "/.corvane", std::string(".."), std::string("pre")}) {
    SCOPED_TRACE(folder);
    auto refused = List(folder);
    EXPECT_EQ(refused->m_ErrorCode, ErrGridCannotFind);
    EXPECT_TRUE(refused->m_GridNames.empty());
  }
  EXPECT_EQ(Objects(), before);
  // The log is on this host, in the folder given, not in the store.
  EXPECT_NE(LogFile().find("Server started [" + StoreRoot() + "]"), std::string::npos);
}

// Against an S3-compatible store (the store tests' node, CEPH_NODE_BUCKET with its AWS
// settings): a store root the server cannot use stops its start with one line saying why and
// exit code 1, before any log is made, and no key reaches any output.
TEST(StoreStartE2eTest, AStoreItCannotUseStopsTheStartWithOneLine) {
  const char* bucket = std::getenv("CEPH_NODE_BUCKET");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  if (bucket == nullptr || *bucket == '\0' || secret == nullptr) {
    GTEST_SKIP() << "no S3 store to start against (CEPH_NODE_BUCKET is set by the store tests)";
  }
  const std::string wrong_secret = "wrong-secret-never-printed";
  const std::string root = std::string("/vsis3/") + bucket + "/pre";
  const struct {
    const char* label;
    std::string root;
    std::map<std::string, std::string> env;
    std::string err_start;
  } cases[] = {
      {"no such bucket", "/vsis3/no-such-bucket-here/pre", {},
       "corvane-server: cannot reach the store root /vsis3/no-such-bucket-here/pre: "},
      {"a wrong secret key", root, {{"AWS_SECRET_ACCESS_KEY", wrong_secret}},
       "corvane-server: cannot reach the store root " + root + ": "},
      {"no store at the endpoint",
       root,
       {{"AWS_S3_ENDPOINT", "127.0.0.1:" + std::to_string(testing_support::FreeLoopbackPort())}},
       "corvane-server: cannot reach the store root " + root + ": "},
      {"no keys", root, {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}},
       "corvane-server: cannot open the store of " + root + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing_support::TempDir cwd;
    std::map<std::string, std::string> env = c.env;
    env["VTR_LAST_WORDS"] = cwd.Sub("lw.txt");
    const auto run = testing_support::RunProgram(testing_support::BinDir() + "/corvane-server",
                                                 {std::to_string(testing_support::FreeLoopbackPort()), c.root},
                                                 env, cwd.path(), 30000);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(boost::filesystem::exists(cwd.Sub("corvane-logs")));
    for (const std::string& key : {std::string(secret), wrong_secret}) {
      if (key.empty()) continue;
      EXPECT_EQ(run.out.find(key), std::string::npos);
      EXPECT_EQ(run.err.find(key), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace e2e
}  // namespace vantrel
