// One stored grid is one cached layer, whatever form of its name a request uses, and no request
// is answered from cells that the server itself has replaced or removed; a layer whose grid went
// away leaves the cache, so the grid is opened afresh once it is back.
#include <functional>

#include "tests/e2e/grid_e2e_helpers.h"

namespace vantrel {
namespace e2e {
namespace {

namespace fs = boost::filesystem;

const std::vector<int32_t> kStored = {1, 2, 3, 4, 5, 6};
const std::vector<int32_t> kOther = {7, 7, 7, 8, 8, 8};

class CacheE2eTest : public GridServerTest {
 protected:
  void SetUp() override {
    GridServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A plain folder, so that "sub/../g" names the grid for the file system too.
    fs::create_directories(m_Root + "/sub");
    ASSERT_EQ(MakeWindow(2, 3)->m_ErrorCode, ErrNone);
  }

  std::vector<int32_t> Cells(const std::shared_ptr<CVtrPk_GridOp>& load) {
    return std::vector<int32_t>(load->m_GrdDataINT.begin(), load->m_GrdDataINT.end());
  }

  ErrorCode Kill(const std::string& name) {
    auto kill = std::make_shared<CVtrPk_GridKill>();
    kill->m_GridName = name;
    return Ask(kill, GridKill)->m_ErrorCode;
  }

  ErrorCode Copy(const std::string& from, const std::string& to) {
    auto copy = std::make_shared<CVtrPk_GridCopy>();
    copy->m_SrcGridName = from;
    copy->m_DstGridName = to;
    return Ask(copy, GridCopy)->m_ErrorCode;
  }

  ErrorCode WriteBlockCell(const std::string& name, int row, int col, int32_t value) {
    auto block = Block(name, row, col, 1, 1, 1);
    block->m_BlkDataINT = {value};
    return Ask(block, BlockWrite)->m_ErrorCode;
  }

  ErrorCode WriteWhole(const std::string& name, const std::vector<int32_t>& cells) {
    auto write = GridOp(name, 2, 3, 1000, 2000, 10, 1);
    write->m_GrdDataINT.assign(cells.begin(), cells.end());
    return Ask(write, GridWrite)->m_ErrorCode;
  }
};

TEST_F(CacheE2eTest, EveryFormOfANameSeesWhatTheServerLastStored) {
  const std::vector<int32_t> all_missing(6, kMissingInt);
  struct Case {
    const char* what;
    // Names loaded first, so that the server has cached the grid under each of them.
    std::vector<std::string> primed;
    // What is done to grid `g`; each step must succeed.
    std::function<std::vector<ErrorCode>(const std::string& g)> change;
    // The name the grid is loaded through afterwards, and what that load must answer.
    std::function<std::string(const std::string& g)> reader;
    ErrorCode code;
    std::vector<int32_t> cells;
  };
  const auto same = [](const std::string& g) { return g; };
  const Case cases[] = {
      {"whole-grid write through the full path",
       {"g"},
       [&](const std::string& g) { return std::vector<ErrorCode>{WriteWhole(Abs(g), kOther)}; },
       same, ErrNone, kOther},
      {"whole-grid write through ./name",
       {"/"},
       [&](const std::string& g) { return std::vector<ErrorCode>{WriteWhole("./" + g, kOther)}; },
       same, ErrNone, kOther},
      {"block writes through two names both stay",
       {"g", "/", "./"},
       [&](const std::string& g) {
         return std::vector<ErrorCode>{WriteBlockCell(g, 0, 0, 100),
                                       WriteBlockCell(Abs(g), 1, 2, 200),
                                       WriteBlockCell("./" + g, 0, 1, 300)};
       },
       [](const std::string& g) { return "sub/../" + g; }, ErrNone,
       {100, 300, 3, 4, 5, 200}},
      {"block writes through the grid and through a link to it both stay",
       {"g", "@"},
       [&](const std::string& g) {
         return std::vector<ErrorCode>{WriteBlockCell(g, 0, 0, 100),
                                       WriteBlockCell("link-" + g, 1, 2, 200)};
       },
       same, ErrNone, {100, 2, 3, 4, 5, 200}},
      {"kill through the full path",
       {"g"},
       [&](const std::string& g) { return std::vector<ErrorCode>{Kill(Abs(g))}; },
       same, ErrGridCannotFind, {}},
      {"kill through sub/../name",
       {"g", "/"},
       [&](const std::string& g) { return std::vector<ErrorCode>{Kill("sub/../" + g)}; },
       [&](const std::string& g) { return Abs(g); }, ErrGridCannotFind, {}},
      {"another grid copied over it",
       {"g", "/"},
       [&](const std::string& g) {
         return std::vector<ErrorCode>{Kill("./" + g), Copy("other", g)};
       },
       [&](const std::string& g) { return Abs(g); }, ErrNone, kOther},
      {"created again over it",
       {"g", "./"},
       [&](const std::string& g) { return std::vector<ErrorCode>{Kill(Abs(g)), CreateGrid(g, 1)}; },
       same, ErrNone, all_missing},
  };
  ASSERT_EQ(WriteIntGrid("other", kOther, 2, 3), ErrNone);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string g = "g" + std::to_string(index++);
    ASSERT_EQ(WriteIntGrid(g, kStored, 2, 3), ErrNone);
    fs::create_symlink(g, m_Root + "/link-" + g);  // a link that stays inside the root
    // "g" stands for the short name, "/" for the full path, "./" for "./name", "@" for the
    // link. Each is loaded twice: a layer with hits is not the first to be evicted.
    for (const std::string& form : c.primed) {
      const std::string name = form == "g"   ? g
                               : form == "/" ? Abs(g)
                               : form == "@" ? "link-" + g
                                             : "./" + g;
      for (int twice = 0; twice < 2; ++twice) {
        auto primed = Load(name);
        ASSERT_EQ(primed->m_ErrorCode, ErrNone) << name;
        ASSERT_EQ(Cells(primed), kStored) << name;
      }
    }
    for (const ErrorCode step : c.change(g)) ASSERT_EQ(step, ErrNone);
    auto load = Load(c.reader(g));
    EXPECT_EQ(load->m_ErrorCode, c.code);
    EXPECT_EQ(Cells(load), c.cells);
    if (c.code == ErrNone) {
      EXPECT_EQ(load->m_GridName, Abs(g));
    }
  }
}

// Hollow layers: a 300 x 400 window with at most 1 MiB of usable memory.
class HollowCacheE2eTest : public CacheE2eTest {
 protected:
  std::map<std::string, std::string> Environment() override {
    return {{"VTR_RAM_CEILING_MB", "1"}};
  }
  void SetUp() override {
    GridServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto window = MakeWindow(300, 400);
    ASSERT_EQ(window->m_ErrorCode, ErrNone);
    ASSERT_TRUE(window->m_BlockOnly);
  }
};

TEST_F(HollowCacheE2eTest, ALayerWhoseGridWentAwayIsOpenedAfreshOnceItIsBack) {
  struct Case {
    const char* what;
    bool killed_by_full_path;  // else removed behind the server's back
    bool failing_write;        // the request that finds the grid gone: a block write, else a read
    bool created_again;        // else put back behind the server's back
  };
  const Case cases[] = {
      {"killed by its full path, read, created again", true, false, true},
      {"killed by its full path, written, created again", true, true, true},
      {"removed behind the server, read, put back", false, false, false},
      {"removed behind the server, written, put back", false, true, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string g = "h" + std::to_string(index++);
    ASSERT_EQ(CreateGrid(g, 1), ErrNone);
    ASSERT_EQ(WriteBlockCell(g, 0, 0, 42), ErrNone);
    ASSERT_EQ(Ask(Block(g, 0, 0, 1, 1, 1), BlockLoad)->m_ErrorCode, ErrNone);  // cached
    const std::string kept = m_Temp.Sub("kept-" + g);
    fs::create_directories(kept);
    for (const fs::directory_entry& file : fs::directory_iterator(m_Root + "/" + g)) {
      fs::copy_file(file.path(), kept + "/" + file.path().filename().string());
    }
    if (c.killed_by_full_path) {
      ASSERT_EQ(Kill(Abs(g)), ErrNone);
    } else {
      fs::remove_all(m_Root + "/" + g);
    }
    if (c.failing_write) {
      EXPECT_EQ(WriteBlockCell(g, 0, 1, 5), ErrGridCannotFind);
    } else {
      EXPECT_EQ(Ask(Block(g, 0, 0, 1, 1, 1), BlockLoad)->m_ErrorCode, ErrGridCannotFind);
    }
    int32_t expected = kMissingInt;
    if (c.created_again) {
      ASSERT_EQ(CreateGrid(g, 1), ErrNone);
    } else {
      fs::create_directories(m_Root + "/" + g);
      for (const fs::directory_entry& file : fs::directory_iterator(kept)) {
        fs::copy_file(file.path(), m_Root + "/" + g + "/" + file.path().filename().string());
      }
      expected = 42;
    }
    auto read = Ask(Block(g, 0, 0, 1, 1, 1), BlockLoad);
    ASSERT_EQ(read->m_ErrorCode, ErrNone);
    EXPECT_EQ(std::vector<int32_t>(read->m_BlkDataINT.begin(), read->m_BlkDataINT.end()),
              std::vector<int32_t>{expected});
    EXPECT_EQ(read->m_GridName, Abs(g));
    EXPECT_EQ(WriteBlockCell(g, 0, 1, 9), ErrNone);
    read = Ask(Block(g, 0, 0, 1, 2, 1), BlockLoad);
    EXPECT_EQ(std::vector<int32_t>(read->m_BlkDataINT.begin(), read->m_BlkDataINT.end()),
              (std::vector<int32_t>{expected, 9}));
  }
}

}  // namespace
}  // namespace e2e
}  // namespace vantrel
