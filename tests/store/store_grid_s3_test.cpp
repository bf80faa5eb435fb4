// Grids on a real S3 gateway through the raster library's entry points: the single node of
// scripts/ceph_node.sh, whose endpoint, keys and bucket scripts/with_ceph_node.sh passes in the
// environment. Writers race in processes of their own, each with its own cache folder, store
// client and GDAL state (the test process itself never calls the library, so nothing a racer
// has is inherited): only the store decides between them.
//   - Block writers racing: both writes land, round after round, each commit one version.
//   - Whole-grid writers racing: exactly one wins, the grid is the winner's whole.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gridio/gridio.h"
#include "objstore/s3_settings.h"
#include "objstore/s3_store.h"
#include "tests/support/process_race.h"

namespace {

constexpr int kSide = 512;  // 2 x 2 tiles of 256
constexpr int kRounds = 100;

class StoreGridS3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bucket = std::getenv("CEPH_NODE_BUCKET");
    ASSERT_NE(bucket, nullptr) << "run through scripts/with_ceph_node.sh, which brings up the node";
    bucket_ = bucket;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    prefix_ = std::string(info->name()) + "-" + std::to_string(::getpid());
    char folder[] = "/tmp/corvane-store-grid-s3-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    scratch_ = folder;
    ::unsetenv("VTR_STORE_FOLDER");
    // As the server sets them for a store root: objects under the root's prefix, opened by
    // name alone.
    ::setenv("VTR_STORE_ROOT", ("/vsis3/" + bucket_ + "/" + prefix_).c_str(), 1);
    ::setenv("GDAL_DISABLE_READDIR_ON_OPEN", "EMPTY_DIR", 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }

  std::string Path(const std::string& name) const {
    return "/vsis3/" + bucket_ + "/" + prefix_ + "/" + name;
  }

  // Runs `body` in a process of its own, as a server with the cache folder `who`; answers its
  // exit status (-1 when it did not exit).
  int InProcess(const std::string& who, const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("VTR_STORE_CACHE", (scratch_ + "/" + who).c_str(), 1);
      SetWindow();
      const int code = body();
      GridIOExit();
      ::_exit(code);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Two processes (caches "a" and "b"), each with a layer `open` answers, opened before either
  // writes; then both write (`write(handle, who)`) and close at once. Answers their exit codes
  // (0: the close succeeded, 1: it failed, others: the layer did not open).
  std::vector<int> Race(const std::function<int()>& open,
                        const std::function<bool(int, int)>& write) {
    return testing_support::RaceInProcesses(2, [&](int who, const std::function<bool()>& meet) {
      ::setenv("VTR_STORE_CACHE", (scratch_ + "/" + (who == 0 ? "a" : "b")).c_str(), 1);
      SetWindow();
      const int h = open();
      if (!meet() || h < 0) return 3;
      if (!write(h, who)) return 5;
      const int closed = CellLyrClose(h);
      GridIOExit();
      return closed == 1 ? 0 : 1;
    });
  }

  static void SetWindow() {
    double box[4] = {0, 0, kSide, kSide};
    AccessWindowSet(box, 1.0, box);
  }

  static bool Fill(int h, int row, int col, int rows, int cols, int value) {
    const std::vector<int> cells(static_cast<std::size_t>(rows) * cols, value);
    return PutWindowRectangle(h, row, col, rows, cols, cells.data()) == 1;
  }

  // Makes the grid `name` with every cell `value` (in a process of its own).
  bool MakeGrid(const std::string& name, int value) {
    const std::string path = Path(name);
    return InProcess("maker", [&] {
             const double box[4] = {0, 0, kSide, kSide};
             const int h = CellLayerCreate(path.c_str(), 2, 1, 1, 1.0, box);
             return h >= 0 && Fill(h, 0, 0, kSide, kSide, value) && CellLyrClose(h) == 1 ? 0 : 1;
           }) == 0;
  }

  // Every cell of grid `name`, read in a process of its own (a fresh cache: from the store).
  std::vector<int> ReadAll(const std::string& name) {
    const std::string path = Path(name);
    const std::string file = scratch_ + "/cells";
    static int reads = 0;
    const std::string cache = "reader" + std::to_string(++reads);
    const int code = InProcess(cache, [&] {
      const int h = CellLayerOpen(path.c_str(), 1, 1, nullptr, nullptr);
      std::vector<int> cells(static_cast<std::size_t>(kSide) * kSide);
      if (h < 0 || GetWindowRectangleInt(h, 0, 0, kSide, kSide, cells.data()) != 1) return 1;
      CellLyrClose(h);
      FILE* out = std::fopen(file.c_str(), "wb");
      const bool written = out != nullptr &&
                           std::fwrite(cells.data(), sizeof(int), cells.size(), out) == cells.size();
      return out != nullptr && std::fclose(out) == 0 && written ? 0 : 1;
    });
    std::vector<int> cells(static_cast<std::size_t>(kSide) * kSide);
    FILE* in = code == 0 ? std::fopen(file.c_str(), "rb") : nullptr;
    if (in == nullptr) return {};
    const bool read = std::fread(cells.data(), sizeof(int), cells.size(), in) == cells.size();
    std::fclose(in);
    return read ? cells : std::vector<int>();
  }

  // How many versions grid `name` has in the store.
  std::size_t Versions(const std::string& name) {
    vantrel::objstore::S3Settings settings;
    std::string error;
    EXPECT_TRUE(vantrel::objstore::ReadS3Settings(&settings, &error)) << error;
    vantrel::objstore::S3Store store(settings, bucket_);
    std::vector<vantrel::objstore::ObjectInfo> objects;
    std::vector<std::string> folded;
    EXPECT_TRUE(store.List(prefix_ + "/" + name + "/.corvane/versions/", "", &objects, &folded)
                    .ok());
    return objects.size();
  }

  std::string bucket_, prefix_, scratch_;
};

TEST_F(StoreGridS3Test, RacingBlockWritersInTwoProcessesBothLandEveryRound) {
  ASSERT_TRUE(MakeGrid("blocks", 0));
  const std::string path = Path("blocks");
  // Round r: both write a 2 x 2 block in row 4r; in even rounds both in the first tile, in odd
  // ones in two tiles.
  const auto column = [](int round, int who) { return who == 0 ? 8 : round % 2 == 0 ? 16 : 300; };
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<int> codes = Race(
        [&] { return CellLayerOpen(path.c_str(), 2, 1, nullptr, nullptr); },
        [&](int h, int who) {
          return Fill(h, 4 * round, column(round, who), 2, 2, 1000 * (who + 1) + round);
        });
    ASSERT_EQ(codes, (std::vector<int>{0, 0})) << "round " << round;
  }
  const std::vector<int> cells = ReadAll("blocks");
  ASSERT_EQ(cells.size(), static_cast<std::size_t>(kSide) * kSide);
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int who = 0; who < 2; ++who) {
      const int cell = cells[static_cast<std::size_t>(4 * round + 1) * kSide +
                             column(round, who) + 1];
      if (cell != 1000 * (who + 1) + round) {
        ++lost;
        ADD_FAILURE() << "round " << round << ", writer " << who << ": " << cell;
      }
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(cells[static_cast<std::size_t>(2) * kSide + 100], 0);
  // One version per commit: the empty grid, the grid filled, and one for each write.
  EXPECT_EQ(Versions("blocks"), static_cast<std::size_t>(2 + 2 * kRounds));
}

TEST_F(StoreGridS3Test, RacingWholeGridWritersInTwoProcessesHaveOneWinnerWholeEveryRound) {
  ASSERT_TRUE(MakeGrid("whole", 0));
  const std::string path = Path("whole");
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<int> codes = Race(
        [&] {
          const double box[4] = {0, 0, kSide, kSide};
          return CellLayerReplace(path.c_str(), 2, 1, 1, 1.0, box);
        },
        [&](int h, int who) { return Fill(h, 0, 0, kSide, kSide, 10 * round + who); });
    ASSERT_EQ(codes.size(), 2u);
    ASSERT_TRUE((codes[0] == 0 && codes[1] == 1) || (codes[0] == 1 && codes[1] == 0))
        << "round " << round << ": " << codes[0] << " " << codes[1];
    const int winner = 10 * round + (codes[0] == 0 ? 0 : 1);
    const std::vector<int> cells = ReadAll("whole");
    ASSERT_EQ(cells.size(), static_cast<std::size_t>(kSide) * kSide);
    std::size_t others = 0;
    for (const int cell : cells) others += cell != winner;
    ASSERT_EQ(others, 0u) << "round " << round << ": the grid is not the winner's whole";
  }
  EXPECT_EQ(Versions("whole"), static_cast<std::size_t>(2 + kRounds));
}

}  // namespace
