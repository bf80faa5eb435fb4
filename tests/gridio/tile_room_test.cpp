// Where changed tiles of a published grid go, checked from outside the library: after many
// writes of different rectangles (int and float, sparse and dense grids, edge tiles, a
// directory that GDAL moved to the end with a projection and metadata strings) no tile overlaps
// another tile or any byte of the TIFF structure, GDAL reads exactly the cells written, and the
// file never grows beyond the dense grid plus one write's tiles. A writer stopped between a
// complete journal and the switch of the tile arrays leaves a grid that reads as before until
// the next opening, which completes the change (a copy too); a torn journal leaves the old
// cells and the room the dead writer took is used again. A reader that kept the grid open sees
// another process's write on its next opening, and a copy and its source never share cells.

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gridio/gridio.h"
#include "tests/gridio/fixtures.h"

namespace gridio_test {
namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;  // [first, second) of the file

std::string Bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg())), '\0');
  in.seekg(0);
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

long long SizeOf(const std::string& file) { return FileSize(file); }

std::uint64_t Le(const std::string& b, std::uint64_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Every byte range of a classic little-endian TIFF that is not a tile, read here from the
// bytes (not by the library's own reader): the header, each directory in the chain with its
// next-directory link, and every value array an entry points to.
std::vector<Range> Structure(const std::string& b) {
  static const int kWidth[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  std::vector<Range> out{{0, 8}};
  EXPECT_EQ(b.compare(0, 4, std::string("II*\0", 4)), 0) << "a classic little-endian TIFF";
  for (std::uint64_t ifd = Le(b, 4, 4); ifd != 0 && ifd + 2 <= b.size();) {
    const std::uint64_t n = Le(b, ifd, 2);
    out.emplace_back(ifd, ifd + 2 + 12 * n + 4);
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t e = ifd + 2 + 12 * k;
      const std::uint64_t type = Le(b, e + 2, 2), count = Le(b, e + 4, 4);
      const std::uint64_t bytes = count * (type < 19 ? kWidth[type] : 8);
      if (bytes > 4) out.emplace_back(Le(b, e + 8, 4), Le(b, e + 8, 4) + bytes);
    }
    ifd = Le(b, ifd + 2 + 12 * n, 4);
  }
  return out;
}

// The file's tiles as GDAL's tile arrays place them (sparse ones left out).
std::vector<Range> Tiles(const std::string& file) {
  std::vector<Range> tiles;
  GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
  if (ds == nullptr) return tiles;
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  int bx = 0, by = 0;
  GDALGetBlockSize(band, &bx, &by);
  const int across = (GDALGetRasterXSize(ds) + bx - 1) / bx;
  const int down = (GDALGetRasterYSize(ds) + by - 1) / by;
  for (int ty = 0; ty < down; ++ty) {
    for (int tx = 0; tx < across; ++tx) {
      const std::string xy = std::to_string(tx) + "_" + std::to_string(ty);
      const char* at = GDALGetMetadataItem(band, ("BLOCK_OFFSET_" + xy).c_str(), "TIFF");
      const char* size = GDALGetMetadataItem(band, ("BLOCK_SIZE_" + xy).c_str(), "TIFF");
      if (at == nullptr || size == nullptr || std::atoll(at) == 0) continue;
      tiles.emplace_back(std::strtoull(at, nullptr, 10),
                         std::strtoull(at, nullptr, 10) + std::strtoull(size, nullptr, 10));
    }
  }
  GDALClose(ds);
  return tiles;
}

// Fails the test when a tile overlaps another tile or the file's structure, or lies beyond
// its end.
void ExpectSoundLayout(const std::string& file) {
  const std::string bytes = Bytes(file);
  const std::vector<Range> structure = Structure(bytes);
  std::vector<Range> tiles = Tiles(file);
  std::sort(tiles.begin(), tiles.end());
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    ASSERT_LE(tiles[i].second, bytes.size()) << "tile beyond the end at " << tiles[i].first;
    if (i > 0) {
      ASSERT_LE(tiles[i - 1].second, tiles[i].first) << "two tiles overlap at " << tiles[i].first;
    }
    for (const Range& s : structure) {
      ASSERT_TRUE(tiles[i].second <= s.first || s.second <= tiles[i].first)
          << "tile [" << tiles[i].first << ", " << tiles[i].second << ") overlaps structure ["
          << s.first << ", " << s.second << ")";
    }
  }
}

// What GDAL reads of the file besides cells; a change shows structure overwritten.
std::string Description(const std::string& file) {
  GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
  if (ds == nullptr) return "(no dataset)";
  double geo[6] = {};
  GDALGetGeoTransform(ds, geo);
  int has = 0;
  const double nodata = GDALGetRasterNoDataValue(GDALGetRasterBand(ds, 1), &has);
  std::string d = std::string(GDALGetProjectionRef(ds)) + "|" + std::to_string(has) + ":" +
                  std::to_string(nodata);
  for (double g : geo) d += "|" + std::to_string(g);
  for (char** m = GDALGetMetadata(ds, nullptr); m != nullptr && *m != nullptr; ++m) {
    d += "|" + std::string(*m);
  }
  GDALClose(ds);
  return d;
}

class TileRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(GridIOSetup(), 0);
    GDALAllRegister();
  }
  void TearDown() override { GridIOExit(); }

  // A new grid of `cols` x `rows` cells through the library (sparse), the window its own.
  std::string MakeGrid(const std::string& name, int cell_type, int cols, int rows) {
    const double box[4] = {0, 0, static_cast<double>(cols), static_cast<double>(rows)};
    SetWindow(0, 0, cols, rows, 1);
    const std::string path = m_Root.Sub(name);
    const int h = CellLayerCreate(path.c_str(), 2, 1, cell_type, 1.0, box);
    EXPECT_GE(h, 0);
    EXPECT_GT(CellLyrClose(h), 0);
    return path;
  }
  // Writes the raw 4-byte cells `cells` (rows x cols) at (row, col) through one handle.
  static bool Write(const std::string& path, int row, int col, int rows, int cols,
                    const std::vector<std::uint32_t>& cells) {
    return WriteRectangle(path, row, col, rows, cols, cells.data());
  }
  static std::vector<int> ReadInts(const std::string& path) { return ReadGridInts(path); }
  // A new 512 x 512 integer grid (2 x 2 tiles) through the library, every cell `value`.
  std::string MakeFourTiles(const std::string& name, int value) {
    const std::string path = MakeGrid(name, 1, 512, 512);
    EXPECT_TRUE(FillInts(path, 0, 0, 512, 512, value));
    return path;
  }
  // Writes `rows` x `cols` integer cells of `value` at (row, col) through one handle.
  static bool FillInts(const std::string& path, int row, int col, int rows, int cols, int value);
  TempRoot m_Root;
};

std::uint32_t Raw(int v) {
  std::uint32_t r;
  std::memcpy(&r, &v, 4);
  return r;
}
bool TileRoomTest::FillInts(const std::string& path, int row, int col, int rows, int cols,
                            int value) {
  return Write(path, row, col, rows, cols,
               std::vector<std::uint32_t>(std::size_t(rows) * cols, Raw(value)));
}
std::uint32_t Raw(float v) {
  std::uint32_t r;
  std::memcpy(&r, &v, 4);
  return r;
}
double Cell(std::uint32_t raw, bool is_int) {
  if (is_int) {
    int v;
    std::memcpy(&v, &raw, 4);
    return v;
  }
  float v;
  std::memcpy(&v, &raw, 4);
  return v;
}

TEST_F(TileRoomTest, ManyWritesKeepTilesApartFromEachOtherAndTheStructureAndTheFileBounded) {
  constexpr int kCols = 1000, kRows = 700, kTile = 256;  // 4 x 3 tiles, the last ones partial
  constexpr long long kTileBytes = kTile * kTile * 4;
  struct Case {
    const char* what;
    int cell_type;
    bool dense;             // every cell written first
    bool moved_directory;   // GDAL then rewrites the directory with a projection and strings
    bool by_gdal;           // made (dense) by GDAL's cloud-optimised writer, whose file holds
                            // notes of GDAL's own right after the header
  };
  const Case cases[] = {
      {"int, sparse", 1, false, false, false},
      {"float, dense", 2, true, false, false},
      {"int, dense, directory moved by GDAL", 1, true, true, false},
      {"float, sparse, directory moved by GDAL", 2, false, true, false},
      {"float, made by GDAL with its notes, directory moved", 2, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool is_int = c.cell_type == 1;
    const std::string path = MakeGrid(std::string("g") + std::to_string(&c - cases), c.cell_type,
                                      kCols, kRows);
    const std::string file = path + "/grid.tif";
    const std::uint32_t missing = is_int ? Raw(kMissingInt) : Raw(MissingFloat());
    std::vector<std::uint32_t> model(std::size_t{kCols} * kRows, missing);
    std::mt19937 random(1234u + static_cast<unsigned>(&c - cases));
    const auto value = [&](int i) {
      if (i % 97 == 0) return missing;  // a missing cell now and then
      return is_int ? Raw(static_cast<int>(random() % 2000001) - 1000000)
                    : Raw(static_cast<float>(static_cast<int>(random() % 2000001) - 1000000) / 7);
    };
    if (c.dense) {
      for (std::size_t i = 0; i < model.size(); ++i) model[i] = value(static_cast<int>(i));
    }
    if (c.by_gdal) {
      GDALDatasetH cells = GDALCreate(GDALGetDriverByName("MEM"), "", kCols, kRows, 1,
                                      is_int ? GDT_Int32 : GDT_Float32, nullptr);
      double geo[6] = {0, 1, 0, kRows, 0, -1};
      GDALSetGeoTransform(cells, geo);
      GDALSetRasterNoDataValue(GDALGetRasterBand(cells, 1), Cell(missing, is_int));
      ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(cells, 1), GF_Write, 0, 0, kCols, kRows,
                             model.data(), kCols, kRows, is_int ? GDT_Int32 : GDT_Float32, 0, 0),
                CE_None);
      const char* options[] = {"COMPRESS=NONE", "BLOCKSIZE=256", "OVERVIEWS=NONE", nullptr};
      ::unlink(file.c_str());
      GDALDatasetH made = GDALCreateCopy(GDALGetDriverByName("COG"), file.c_str(), cells, FALSE,
                                         const_cast<char**>(options), nullptr, nullptr);
      ASSERT_NE(made, nullptr);
      GDALClose(made);
      GDALClose(cells);
    } else if (c.dense) {
      ASSERT_TRUE(Write(path, 0, 0, kRows, kCols, model));
    }
    if (c.moved_directory) {
      GDALDatasetH ds = GDALOpen(file.c_str(), GA_Update);
      ASSERT_NE(ds, nullptr);
      ASSERT_EQ(GDALSetProjection(
                    ds, "LOCAL_CS[\"corvane test plane\",UNIT[\"metre\",1],AXIS[\"X\",EAST]]"),
                CE_None);
      GDALSetMetadataItem(ds, "SOURCE", std::string(3000, 's').c_str(), nullptr);
      GDALSetMetadataItem(ds, "NOTE", "a string longer than four bytes", nullptr);
      GDALClose(ds);
    }
    // GDAL's notes after the header: a line giving their size, then that many bytes.
    std::string notes = Bytes(file).substr(8, 43);
    if (notes.compare(0, 30, "GDAL_STRUCTURAL_METADATA_SIZE=") == 0) {
      notes = Bytes(file).substr(8, 43 + std::stoul(notes.substr(30, 6)));
    } else {
      ASSERT_FALSE(c.by_gdal) << "GDAL wrote no notes";
      notes.clear();
    }
    const std::string description = Description(file);
    ASSERT_NO_FATAL_FAILURE(ExpectSoundLayout(file));
    const long long dense = 12 * kTileBytes;
    long long largest = 0;  // tiles of the largest write so far, in bytes
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int w = 0; w < 200 && std::chrono::steady_clock::now() < deadline; ++w) {
      // Small rectangles, whole tiles, bands, rectangles reaching the grid's edges, and now
      // and then the whole grid.
      int row, col, rows, cols;
      switch (w % 5) {
        case 0: rows = 1 + random() % 40, cols = 1 + random() % 40; break;
        case 1: rows = kTile, cols = kTile * (1 + random() % 2); break;
        case 2: rows = 1 + random() % kRows, cols = 1 + random() % kCols; break;
        case 3: rows = 1 + random() % 300, cols = 1 + random() % 300; break;
        default: rows = w % 25 == 4 ? kRows : 1 + random() % 100, cols = kCols; break;
      }
      row = w % 5 == 1 ? kTile * static_cast<int>(random() % 3) : random() % (kRows - rows + 1);
      col = w % 5 == 1 ? kTile * static_cast<int>(random() % 3) : random() % (kCols - cols + 1);
      if (w % 5 == 3) row = kRows - rows, col = kCols - cols;  // the corner edge tile
      rows = std::min(rows, kRows - row), cols = std::min(cols, kCols - col);
      std::vector<std::uint32_t> cells(std::size_t(rows) * cols);
      for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = value(static_cast<int>(i));
      ASSERT_TRUE(Write(path, row, col, rows, cols, cells)) << "write " << w;
      for (int r = 0; r < rows; ++r) {
        std::copy_n(cells.begin() + std::size_t(r) * cols, cols,
                    model.begin() + std::size_t(row + r) * kCols + col);
      }
      const long long touched =
          ((col + cols - 1) / kTile - col / kTile + 1) *
          ((row + rows - 1) / kTile - row / kTile + 1);
      largest = std::max(largest, touched * kTileBytes);
      SCOPED_TRACE("write " + std::to_string(w) + ": " + std::to_string(rows) + " x " +
                   std::to_string(cols) + " at " + std::to_string(row) + ", " +
                   std::to_string(col));
      // What GDAL reads, without the library, is exactly what was written.
      const std::vector<double> read = ReadAllCells(file);
      ASSERT_EQ(read.size(), model.size());
      const auto differs = std::mismatch(
          read.begin(), read.end(), model.begin(),
          [&](double got, std::uint32_t want) { return got == Cell(want, is_int); });
      ASSERT_TRUE(differs.first == read.end())
          << "cell " << (differs.first - read.begin()) / kCols << ", "
          << (differs.first - read.begin()) % kCols << " reads " << *differs.first;
      ASSERT_NO_FATAL_FAILURE(ExpectSoundLayout(file));
      ASSERT_EQ(Description(file), description);
      ASSERT_EQ(Bytes(file).substr(8, notes.size()), notes) << "GDAL's notes were overwritten";
      ASSERT_LE(SizeOf(file), dense + largest + 64 * 1024) << "the file grows without bound";
      ASSERT_EQ(SizeOf(path + "/grid.tif\\journal"), -1);
    }
  }
}

// A writable handle whose changes are committed while it stays open (another handle of the grid
// is opened) writes on from the tiles as that commit left them: a tile it changes in part is
// read from where the commit put it, and new room never lands on a tile the commit placed.
TEST_F(TileRoomTest, AWriterCommittedWhileOpenWritesOnFromTheTilesAsCommitted) {
  const std::string path = MakeFourTiles("open", 1);
  const std::string file = path + "/grid.tif";
  std::vector<int> model(512 * 512, 1);
  int type = 0;
  double size = 0;
  const int h = CellLayerOpen(path.c_str(), 2, 1, &type, &size);
  ASSERT_GE(h, 0);
  struct Rect {
    int row, col, rows, cols, value;
  };
  const auto put = [&](const Rect& r) {
    std::vector<int> cells(std::size_t(r.rows) * r.cols, r.value);
    ASSERT_GT(PutWindowRectangle(h, r.row, r.col, r.rows, r.cols, cells.data()), 0);
    for (int y = r.row; y < r.row + r.rows; ++y) {
      std::fill_n(model.begin() + std::size_t(y) * 512 + r.col, r.cols, r.value);
    }
  };
  // Tile 0 whole (to new room) and a few cells of tile 1, then a commit by a second opening.
  put({0, 0, 256, 256, 2});
  put({10, 300, 5, 5, 3});
  {
    const int reader = CellLayerOpen(path.c_str(), 1, 1, &type, &size);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(CellLyrClose(reader), 1);
  }
  EXPECT_EQ(ReadAllCells(file), std::vector<double>(model.begin(), model.end()));
  ASSERT_NO_FATAL_FAILURE(ExpectSoundLayout(file));
  // Cells of both committed tiles in part, and tiles 2 and 3 whole.
  put({100, 100, 10, 10, 4});
  put({20, 400, 3, 3, 5});
  put({256, 0, 256, 512, 6});
  ASSERT_GT(CellLyrClose(h), 0);
  EXPECT_EQ(ReadAllCells(file), std::vector<double>(model.begin(), model.end()));
  EXPECT_EQ(ReadInts(path), model);
  ASSERT_NO_FATAL_FAILURE(ExpectSoundLayout(file));
}

// Runs `write` in a child process that is killed (SIGSYS, as by kill -9: nothing of it runs
// on) at its first unlink after `write` has run up to the layer's close. A published grid's
// commit unlinks nothing before its journal is complete and synced; the first unlink after is
// the drop of the kept statistics, just before the tile arrays are switched in place. So the
// child dies with a complete journal and the switch not begun. True when it died so; skips the
// test where system-call filters are not allowed.
bool StopBeforeTheSwitch(const std::string& path, int row, int col, int rows, int cols,
                         int value, bool* skipped) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int type = 0;
    double size = 0;
    const int h = CellLayerOpen(path.c_str(), 2, 1, &type, &size);
    std::vector<int> cells(std::size_t(rows) * cols, value);
    if (h < 0 || PutWindowRectangle(h, row, col, rows, cols, cells.data()) <= 0) ::_exit(1);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unlink, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unlinkat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(77);  // not allowed here; the layer dies open, the grid untouched
    }
    CellLyrClose(h);
    ::_exit(2);  // the close unlinked nothing
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  *skipped = WIFEXITED(status) && WEXITSTATUS(status) == 77;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS;
}

TEST_F(TileRoomTest, AWriterStoppedBeforeTheSwitchLeavesAJournalThatDecidesTheCells) {
  constexpr int kSide = 1024;  // 4 x 4 tiles
  constexpr long long kTileBytes = 256 * 256 * 4;
  struct Case {
    const char* what;
    bool torn;  // the journal loses its last byte, as a write cut short would leave it
    bool copy;  // the grid is copied before it is opened again
  };
  const Case cases[] = {
      {"complete journal, the grid opened", false, false},
      {"complete journal, the grid copied", false, true},
      {"torn journal", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = MakeGrid(std::string("g") + std::to_string(&c - cases), 1, kSide,
                                      kSide);
    const std::string file = path + "/grid.tif", journal = path + "/grid.tif\\journal";
    ASSERT_TRUE(Write(path, 0, 0, kSide, kSide,
                      std::vector<std::uint32_t>(std::size_t(kSide) * kSide, Raw(1))));
    const long long size = SizeOf(file);
    // 6 tiles, each in part, move.
    bool skipped = false;
    const bool stopped = StopBeforeTheSwitch(path, 200, 0, 300, 768, 2, &skipped);
    if (skipped) GTEST_SKIP() << "system-call filters are not allowed here";
    ASSERT_TRUE(stopped);
    ASSERT_GT(SizeOf(journal), 0) << "the journal is left";
    const long long grown = SizeOf(file);
    EXPECT_EQ(grown, size + 6 * kTileBytes) << "the new tiles' room was taken at the end";
    // Until the journal is applied, the file reads as before.
    EXPECT_EQ(ReadAllCells(file), std::vector<double>(std::size_t(kSide) * kSide, 1.0));
    ExpectSoundLayout(file);
    if (c.torn) ::truncate(journal.c_str(), SizeOf(journal) - 1);
    std::vector<int> expected(std::size_t(kSide) * kSide, 1);
    if (!c.torn) {
      for (int r = 200; r < 500; ++r) std::fill_n(expected.begin() + r * kSide, 768, 2);
    }
    if (c.copy) {
      const std::string copy = path + "_copy";
      ASSERT_GT(GridCopy(path.c_str(), copy.c_str()), 0);
      EXPECT_EQ(ReadInts(copy), expected) << "the copy";
      EXPECT_EQ(SizeOf(copy + "/grid.tif\\journal"), -1);
    }
    EXPECT_EQ(ReadInts(path), expected);
    EXPECT_EQ(SizeOf(journal), -1) << "the journal stays";
    std::vector<double> expected_cells(expected.begin(), expected.end());
    EXPECT_EQ(ReadAllCells(file), expected_cells) << "GDAL reads what the library reads";
    // The same tiles written again go to room already in the file: the dead writer's (a torn
    // journal) or the old tiles' (a replayed one); the file does not grow.
    ASSERT_TRUE(Write(path, 200, 0, 300, 768,
                      std::vector<std::uint32_t>(std::size_t(300) * 768, Raw(3))));
    EXPECT_EQ(SizeOf(file), grown) << "the room the stopped writer took is lost";
    for (int r = 200; r < 500; ++r) std::fill_n(expected.begin() + r * kSide, 768, 3);
    EXPECT_EQ(ReadInts(path), expected);
    ExpectSoundLayout(file);
  }
}

// A reader that closed the grid keeps it open for its next opening; another process then
// moves tiles into each other's old room, keeping the file's size: the next opening reads the
// new cells, not the tiles its kept directory pointed to.
TEST_F(TileRoomTest, AKeptReaderSeesTilesAnotherProcessMoved) {
  constexpr int kSide = 512;
  const std::string path = MakeFourTiles("g", 1);
  const std::string file = path + "/grid.tif";
  const auto fill = [&](int row, int col, int rows, int cols, int value) {
    return FillInts(path, row, col, rows, cols, value);
  };
  ASSERT_TRUE(fill(0, 0, 256, kSide, 1));  // the first tile row moves: its old room is free
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // past the file clock's doubt
  const std::vector<int> ones(std::size_t(kSide) * kSide, 1);
  ASSERT_EQ(ReadInts(path), ones);  // the layer is kept open after this
  const long long size = SizeOf(file);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Tile 0 moves into free room, then tile 1 into the room tile 0 left, and so on.
    bool ok = true;
    for (int t = 0; t < 4; ++t) ok = ok && fill((t / 2) * 256, (t % 2) * 256, 256, 256, 10 + t);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(SizeOf(file), size) << "the tiles moved within the file";
  std::vector<int> expected(std::size_t(kSide) * kSide);
  for (int r = 0; r < kSide; ++r) {
    for (int col = 0; col < kSide; ++col) {
      expected[r * kSide + col] = 10 + (r / 256) * 2 + col / 256;
    }
  }
  EXPECT_EQ(ReadInts(path), expected);
}

// A directory entry that points to a further directory (here the EXIF one, holding a long maker
// note the library does not read) makes the layout not fully known: the bytes it points to are
// never taken for free room, so moved tiles never land on them.
TEST_F(TileRoomTest, BytesAFurtherDirectoryHoldsAreNeverTakenForRoom) {
  constexpr int kSide = 512;
  const std::string path = MakeFourTiles("g", 1);
  const std::string file = path + "/grid.tif";
  const auto fill = [&](int row, int col, int rows, int cols, int value) {
    return FillInts(path, row, col, rows, cols, value);
  };
  // The directory is written anew at the end with an EXIF entry, followed by the EXIF
  // directory and its 300,000-byte maker note (more than a tile).
  std::string b = Bytes(file);
  ASSERT_EQ(b.compare(0, 2, "II"), 0);
  ASSERT_EQ(Le(b, 2, 2), 42u) << "a classic TIFF is expected here";
  const std::uint64_t ifd = Le(b, 4, 4);
  const std::uint64_t entries = Le(b, ifd, 2);
  const auto put = [](std::string* out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  if (b.size() % 2 != 0) b.push_back('\0');
  const std::uint64_t new_ifd = b.size();
  const std::uint64_t exif = new_ifd + 2 + (entries + 1) * 12 + 4;
  std::vector<std::string> table;
  for (std::uint64_t k = 0; k < entries; ++k) table.push_back(b.substr(ifd + 2 + k * 12, 12));
  std::string pointer;
  put(&pointer, 34665, 2);
  put(&pointer, 4, 2);
  put(&pointer, 1, 4);
  put(&pointer, exif, 4);
  table.push_back(pointer);
  std::sort(table.begin(), table.end(), [&](const std::string& x, const std::string& y) {
    return Le(x, 0, 2) < Le(y, 0, 2);
  });
  put(&b, entries + 1, 2);
  for (const std::string& e : table) b += e;
  put(&b, 0, 4);
  constexpr std::uint64_t kNote = 300000;
  put(&b, 1, 2);
  put(&b, 37500, 2);
  put(&b, 7, 2);
  put(&b, kNote, 4);
  put(&b, exif + 2 + 12 + 4, 4);
  put(&b, 0, 4);
  for (std::uint64_t i = 0; i < kNote; ++i) b.push_back(static_cast<char>('a' + i % 23));
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<char>((new_ifd >> (8 * i)) & 0xff);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << b;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the file clock's doubt
  ASSERT_EQ(ReadInts(path), std::vector<int>(std::size_t(kSide) * kSide, 1));
  const std::string directories = b.substr(new_ifd);

  ASSERT_TRUE(fill(0, 0, 256, kSide, 2));
  ASSERT_TRUE(fill(256, 0, 256, kSide, 3));
  ASSERT_TRUE(fill(0, 0, 256, 256, 4));
  std::vector<int> expected(std::size_t(kSide) * kSide);
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) expected[r * kSide + c] = r < 256 ? (c < 256 ? 4 : 2) : 3;
  }
  EXPECT_EQ(ReadInts(path), expected);
  const std::string after = Bytes(file);
  ASSERT_GE(after.size(), new_ifd + directories.size());
  EXPECT_TRUE(after.compare(new_ifd, directories.size(), directories) == 0)
      << "a moved tile was written over the directories";
}

// A copy and its source are two grids: a write to either changes neither the other's cells
// nor its file, also when the source holds moved tiles and free room when it is copied.
TEST_F(TileRoomTest, ACopyAndItsSourceShareNoCells) {
  constexpr int kSide = 600;  // 3 x 3 tiles, the last ones partial
  const std::string source = MakeGrid("g", 2, kSide, kSide);
  const auto fill = [](const std::string& path, int row, int col, int rows, int cols, float v) {
    return Write(path, row, col, rows, cols,
                 std::vector<std::uint32_t>(std::size_t(rows) * cols, Raw(v)));
  };
  ASSERT_TRUE(fill(source, 0, 0, kSide, kSide, 1.5f));
  ASSERT_TRUE(fill(source, 100, 100, 300, 300, 2.5f));  // tiles moved, room left free
  const std::string copy = m_Root.Sub("c");
  ASSERT_GT(GridCopy(source.c_str(), copy.c_str()), 0);
  const std::vector<double> copied = ReadAllCells(source + "/grid.tif");
  ASSERT_EQ(ReadAllCells(copy + "/grid.tif"), copied);
  // Alternate writes to the two grids, each over tiles the other's last write moved.
  std::vector<double> cells[2] = {copied, copied};
  const std::string paths[2] = {source, copy};
  for (int w = 0; w < 6; ++w) {
    const int which = w % 2, at = 50 * w;
    const float value = 10.0f + w;
    ASSERT_TRUE(fill(paths[which], at, at, 350, 350, value));
    for (int r = at; r < std::min(kSide, at + 350); ++r) {
      std::fill_n(cells[which].begin() + r * kSide + at, std::min(350, kSide - at), value);
    }
    for (int g = 0; g < 2; ++g) {
      ASSERT_EQ(ReadAllCells(paths[g] + "/grid.tif"), cells[g]) << "write " << w << ", grid " << g;
      ExpectSoundLayout(paths[g] + "/grid.tif");
    }
  }
}

}  // namespace
}  // namespace gridio_test
