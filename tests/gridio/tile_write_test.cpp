// Writes that change only the tiles they touch, whole or not at all: the tiles a write does not
// touch stay where and as they were, touched ones move to room no tile uses (the file grows by
// at most one write's tiles, however many writes follow), a write into a sparse grid adds only
// its tiles, a torn journal left in a grid folder is discarded, and a process killed at random
// moments of its commit leaves the old or the new cells.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "gridio/gridio.h"
#include "tests/gridio/fixtures.h"

namespace gridio_test {
namespace {

std::string Bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Where the file holds each tile (0: nowhere), as GDAL reads the tile arrays.
std::vector<long long> TileOffsets(const std::string& file) {
  std::vector<long long> offsets;
  GDALDatasetH ds = GDALOpen(file.c_str(), GA_ReadOnly);
  if (ds == nullptr) return offsets;
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  for (int ty = 0; ty < 4; ++ty) {
    for (int tx = 0; tx < 4; ++tx) {
      const std::string key = "BLOCK_OFFSET_" + std::to_string(tx) + "_" + std::to_string(ty);
      const char* at = GDALGetMetadataItem(band, key.c_str(), "TIFF");
      offsets.push_back(at != nullptr ? std::atoll(at) : 0);
    }
  }
  GDALClose(ds);
  return offsets;
}

constexpr long long kTileBytes = 256 * 256 * 4;

long long SizeOf(const std::string& file) { return FileSize(file); }

class TileWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(GridIOSetup(), 0); }
  void TearDown() override { GridIOExit(); }

  // A new 1024 x 1024 integer grid (16 tiles of 256 x 256) through the library, every cell
  // `value` (or left sparse when `fill` is false); the window is the grid.
  std::string MakeGrid(const std::string& name, bool fill, int value) {
    const double box[4] = {0, 0, 1024, 1024};
    SetWindow(0, 0, 1024, 1024, 1);
    const std::string path = m_Root.Sub(name);
    const int h = CellLayerCreate(path.c_str(), 2, 1, 1, 1.0, box);
    EXPECT_GE(h, 0);
    if (fill) {
      std::vector<int> cells(1024 * 1024, value);
      EXPECT_GT(PutWindowRectangle(h, 0, 0, 1024, 1024, cells.data()), 0);
    }
    EXPECT_GT(CellLyrClose(h), 0);
    return path;
  }
  // Writes `rows` x `cols` cells of `value` at (row, col) through one handle.
  static bool WriteBlock(const std::string& path, int row, int col, int rows, int cols, int value) {
    const std::vector<int> cells(static_cast<std::size_t>(rows) * cols, value);
    return WriteRectangle(path, row, col, rows, cols, cells.data());
  }
  static std::vector<int> ReadGrid(const std::string& path) { return ReadGridInts(path); }
  TempRoot m_Root;
};

TEST_F(TileWriteTest, ABlockWriteChangesOnlyTheTilesItTouches) {
  const std::string path = MakeGrid("g", true, 3);
  const std::string file = path + "/grid.tif";
  const long long size = SizeOf(file);
  // Each write: rows x columns at (row, col), the tiles (index = 4 * tile row + tile column)
  // it touches. Later writes touch the tiles of earlier ones again and others.
  struct Case {
    int row, col, rows, cols, value;
    std::vector<int> touched;
  };
  const Case cases[] = {
      {300, 250, 10, 20, 9, {4, 5}},         // parts of two tiles
      {300, 250, 10, 20, 8, {4, 5}},         // the same tiles again
      {256, 0, 256, 512, 7, {4, 5}},         // the two tiles whole
      {0, 0, 512, 300, 6, {0, 1, 4, 5}},     // two whole tiles, two parts
      {1000, 1000, 24, 24, 5, {15}},         // the grid's last tile
  };
  std::vector<int> expected(1024 * 1024, 3);
  for (const Case& c : cases) {
    const std::string before = Bytes(file);
    const std::vector<long long> offsets = TileOffsets(file);
    ASSERT_EQ(offsets.size(), 16u);
    ASSERT_TRUE(WriteBlock(path, c.row, c.col, c.rows, c.cols, c.value));
    const std::string after = Bytes(file);
    const std::vector<long long> moved = TileOffsets(file);
    for (int t = 0; t < 16; ++t) {
      const bool touched = std::count(c.touched.begin(), c.touched.end(), t) > 0;
      if (touched) continue;
      // An untouched tile stays where it was, byte for byte.
      ASSERT_EQ(moved[t], offsets[t]) << "tile " << t;
      ASSERT_EQ(after.compare(moved[t], kTileBytes, before, offsets[t], kTileBytes), 0)
          << "tile " << t;
    }
    // Touched tiles need room for themselves only once: the room the last write freed is
    // used again.
    EXPECT_LE(SizeOf(file), size + 4 * kTileBytes) << "the file grows with every write";
    for (int r = c.row; r < c.row + c.rows; ++r) {
      std::fill_n(expected.begin() + r * 1024 + c.col, c.cols, c.value);
    }
    ASSERT_EQ(ReadGrid(path), expected);
  }
  // Nothing but the grid is left in its folder.
  EXPECT_EQ(SizeOf(path + "/grid.tif\\journal"), -1);
  EXPECT_EQ(SizeOf(path + "/grid.tif\\new"), -1);
}

TEST_F(TileWriteTest, AWriteIntoASparseGridAddsOnlyTheTilesItTouches) {
  const std::string path = MakeGrid("g", false, 0);
  const long long empty = SizeOf(path + "/grid.tif");
  // New room starts on the first page boundary after the file's end, so that each tile covers
  // whole pages.
  const long long room = (empty + 4095) / 4096 * 4096;
  ASSERT_TRUE(WriteBlock(path, 10, 10, 2, 2, 5));  // one tile
  EXPECT_EQ(SizeOf(path + "/grid.tif"), room + kTileBytes);
  EXPECT_EQ(TileOffsets(path + "/grid.tif")[0], room);
  // The same tile again, and again: it moves between two rooms, the file holds no more.
  for (int value = 6; value < 9; ++value) {
    ASSERT_TRUE(WriteBlock(path, 12, 12, 2, 2, value));
    EXPECT_EQ(SizeOf(path + "/grid.tif"), room + 2 * kTileBytes) << value;
    EXPECT_EQ(TileOffsets(path + "/grid.tif")[0] % 4096, 0) << value;
  }
  const std::vector<int> cells = ReadGrid(path);
  ASSERT_EQ(cells.size(), 1024u * 1024);
  EXPECT_EQ(cells[10 * 1024 + 10], 5);
  EXPECT_EQ(cells[13 * 1024 + 13], 8);
  EXPECT_EQ(cells[0], kMissingInt);
  EXPECT_EQ(cells[1023 * 1024 + 1023], kMissingInt);
  EXPECT_EQ(TileOffsets(path + "/grid.tif")[1], 0) << "an untouched tile is no longer sparse";
}

// Rectangles written from a part of a larger array (rows `row_stride` cells apart) land where
// they lie, through whole tiles (written straight from the caller's rows), parts of tiles, and
// the tiles at the grid's edge, which reach past it (1000 x 1000 cells in tiles of 256).
// A writable open after an earlier write describes the grid as it is now, whatever changed
// it in between: its nodata set anew through GDAL (the same file), or the file replaced by
// another grid's. Seen in the cell type the open reports and in what a missing cell is
// stored as (the file's own nodata).
// Room is put on page boundaries only where that costs no room: a gap that holds exactly one
// tile at an offset off the page grid still takes the next tile that moves, and the file does
// not grow for it.
TEST_F(TileWriteTest, PageAlignedRoomNeverCostsAGapItsTile) {
  // Written by GDAL, whose tiles follow its header and directory without a gap.
  TiffSpec spec;
  spec.cols = spec.rows = 1024;
  spec.type = GDT_Int32;
  spec.has_nodata = true;
  spec.nodata = kMissingInt;
  spec.cells.assign(1024 * 1024, 1);
  spec.options = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"};
  const std::string path = m_Root.Sub("dense");
  MakeTiffGrid(path, spec);
  SetWindow(0, 0, 1024, 1024, 1);
  const std::string file = path + "/grid.tif";
  const long long first = TileOffsets(file)[0];
  ASSERT_NE(first % 4096, 0) << "the fixture's tiles lie off the page grid";
  ASSERT_TRUE(WriteBlock(path, 0, 0, 256, 256, 2));  // tile 0 moves to new room at the end
  const long long grown = SizeOf(file);
  EXPECT_EQ(TileOffsets(file)[0] % 4096, 0);
  ASSERT_TRUE(WriteBlock(path, 0, 0, 256, 256, 3));  // and back into the gap it left
  EXPECT_EQ(TileOffsets(file)[0], first);
  EXPECT_EQ(SizeOf(file), grown);
  const std::vector<int> cells = ReadGrid(path);
  ASSERT_EQ(cells.size(), 1024u * 1024);
  EXPECT_EQ(cells[255 * 1024 + 255], 3);
  EXPECT_EQ(cells[256], 1);
}

TEST_F(TileWriteTest, AWriteAfterAnOutsideChangeSeesTheGridAsItIsNow) {
  struct Case {
    const char* name;
    bool replace;  // else set the nodata through GDAL
    int type;      // cell type the next writable open reports
    double nodata;
  };
  const Case cases[] = {{"nodata", false, 1, -9999}, {"replaced", true, 2, -5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = MakeGrid(c.name, true, 3);
    const std::string file = path + "/grid.tif";
    ASSERT_TRUE(WriteBlock(path, 0, 0, 10, 10, 4));
    if (c.replace) {
      TiffSpec spec;
      spec.cols = spec.rows = 1024;
      spec.type = GDT_Float32;
      spec.has_nodata = true;
      spec.nodata = c.nodata;
      spec.options = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"};
      const std::string other = m_Root.Sub(std::string(c.name) + "_other");
      MakeTiffGrid(other, spec);
      ASSERT_EQ(std::rename((other + "/grid.tif").c_str(), file.c_str()), 0);
    } else {
      GDALDatasetH ds = GDALOpen(file.c_str(), GA_Update);
      ASSERT_NE(ds, nullptr);
      ASSERT_EQ(GDALSetRasterNoDataValue(GDALGetRasterBand(ds, 1), c.nodata), CE_None);
      GDALClose(ds);
    }
    int type = 0;
    double size = 0;
    const int h = CellLayerOpen(path.c_str(), 2, 1, &type, &size);
    ASSERT_GE(h, 0);
    EXPECT_EQ(type, c.type);
    SetWindow(0, 0, 1024, 1024, 1);
    const int missing_int = kMissingInt;
    const float missing_float = MissingFloat();
    const void* missing = c.type == 1 ? static_cast<const void*>(&missing_int) : &missing_float;
    ASSERT_GT(PutWindowRectangle(h, 0, 0, 1, 1, missing), 0);
    ASSERT_GT(CellLyrClose(h), 0);
    EXPECT_EQ(ReadAllCells(file)[0], c.nodata);
  }
}

// A grid.tif without georeferencing of its own, placed by a world file beside it (as GIS tools
// leave plain TIFFs): a writable open sees the geometry a read sees, so cells written through
// the window land where reads find them.
TEST_F(TileWriteTest, AGridPlacedByAWorldFileIsWrittenWhereItIsRead) {
  GDALAllRegister();
  const std::string path = m_Root.Sub("placed");
  ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
  const std::string file = path + "/grid.tif";
  {
    const char* options[] = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", nullptr};
    GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), file.c_str(), 512, 512, 1,
                                 GDT_Int32, const_cast<char**>(options));
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(GDALSetRasterNoDataValue(GDALGetRasterBand(ds, 1), kMissingInt), CE_None);
    std::vector<int> cells(512 * 512, 7);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Write, 0, 0, 512, 512, cells.data(), 512,
                           512, GDT_Int32, 0, 0),
              CE_None);
    GDALClose(ds);
  }
  // Cells of 2 x 2 whose north-western corner is (100, 2000): the box [100, 976] - [1124, 2000].
  std::ofstream(path + "/grid.tfw") << "2\n0\n0\n-2\n101\n1999\n";
  int type = 0;
  double size = 0;
  const int reader = CellLayerOpen(path.c_str(), 1, 1, &type, &size);
  ASSERT_GE(reader, 0) << "the world file places the grid";
  EXPECT_EQ(size, 2.0);
  EXPECT_EQ(CellLyrClose(reader), 1);
  SetWindow(100, 976, 1124, 2000, 2);
  std::vector<int> model(512 * 512, 7);
  const std::vector<int> block(3 * 4, 9);
  ASSERT_TRUE(WriteRectangle(path, 300, 260, 3, 4, block.data()));
  for (int r = 300; r < 303; ++r) std::fill_n(model.begin() + r * 512 + 260, 4, 9);
  EXPECT_EQ(ReadGrid(path), model);
}

TEST_F(TileWriteTest, ARectangleFromALargerArrayWritesItsPart) {
  const int side = 1000;
  const double box[4] = {0, 0, side, side};
  SetWindow(0, 0, side, side, 1);
  const std::string path = m_Root.Sub("stride");
  int h = CellLayerCreate(path.c_str(), 2, 1, 1, 1.0, box);
  ASSERT_GE(h, 0);
  std::vector<int> expected(side * side, 3);
  ASSERT_GT(PutWindowRectangle(h, 0, 0, side, side, expected.data()), 0);
  ASSERT_GT(CellLyrClose(h), 0);
  std::vector<int> source(side * side);
  for (int i = 0; i < side * side; ++i) source[i] = i + 10;
  struct Case {
    int row, col, rows, cols;
  };
  const Case cases[] = {
      {256, 256, 512, 512},  // four whole tiles
      {300, 250, 10, 20},    // parts of two tiles
      {768, 768, 232, 232},  // the last tile, whole as far as the grid goes
      {0, 700, 256, 300},    // a whole tile at the right edge, a part of another
      {5, 0, 1, side},       // one full row
  };
  int type = 0;
  double size = 0;
  for (const Case& c : cases) {
    h = CellLayerOpen(path.c_str(), 2, 1, &type, &size);
    ASSERT_GE(h, 0);
    const int* from = source.data() + c.row * side + c.col;
    ASSERT_GT(PutWindowRectangleStride(h, c.row, c.col, c.rows, c.cols, side, from), 0);
    ASSERT_GT(CellLyrClose(h), 0);
    for (int r = c.row; r < c.row + c.rows; ++r) {
      std::copy_n(source.begin() + r * side + c.col, c.cols, expected.begin() + r * side + c.col);
    }
    ASSERT_EQ(ReadGrid(path), expected) << c.row << "," << c.col;
  }
  // Rows closer together than the rectangle is wide are refused, and nothing is written.
  h = CellLayerOpen(path.c_str(), 2, 1, &type, &size);
  ASSERT_GE(h, 0);
  EXPECT_LT(PutWindowRectangleStride(h, 0, 0, 2, 10, 9, source.data()), 0);
  ASSERT_GT(CellLyrClose(h), 0);
  EXPECT_EQ(ReadGrid(path), expected);
}

// A replacing grid takes the tiles its rectangles cover whole straight from the caller's
// cells and the others through memory; however the rectangles fall, GDAL reads the cells
// written (the rest missing), and no tile is stored twice.
TEST_F(TileWriteTest, AReplacementWrittenInAnyPiecesReadsBackAsWritten) {
  constexpr int kRowsHere = 600, kColsHere = 700;  // edge tiles hold cells beyond the grid
  struct Rect {
    int row, col, rows, cols;
  };
  struct Case {
    const char* name;
    std::vector<Rect> rects;  // written in order; a later one overwrites an earlier one
  };
  const Rect all{0, 0, kRowsHere, kColsHere};
  const std::vector<Case> cases = {
      {"the whole grid at once", {all}},
      {"bands that do not follow the tiles", {{0, 0, 100, 700}, {100, 0, 412, 700}, {512, 0, 88, 700}}},
      {"a left and a right part", {{0, 0, 600, 300}, {0, 300, 600, 400}}},
      {"written tiles written again", {all, {256, 0, 256, 512}, {300, 10, 5, 5}, all}},
      {"a held tile, then the whole grid", {{3, 3, 2, 2}, all}},
      {"a band and the corner of the next", {{0, 0, 256, 700}, {256, 512, 344, 188}}},
  };
  const double box[4] = {0, 0, kColsHere, kRowsHere};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetWindow(0, 0, kColsHere, kRowsHere, 1);
    const std::string path = m_Root.Sub("r");
    const int h = CellLayerReplace(path.c_str(), 2, 1, 1, 1.0, box);
    ASSERT_GE(h, 0);
    std::vector<double> expected(static_cast<std::size_t>(kRowsHere) * kColsHere, kMissingInt);
    for (std::size_t k = 0; k < c.rects.size(); ++k) {
      const Rect& r = c.rects[k];
      std::vector<int> cells;
      for (int i = 0; i < r.rows; ++i) {
        for (int j = 0; j < r.cols; ++j) {
          const int v = static_cast<int>(k) * 1000000 + (r.row + i) * 1000 + r.col + j;
          cells.push_back(v);
          expected[static_cast<std::size_t>(r.row + i) * kColsHere + r.col + j] = v;
        }
      }
      ASSERT_GT(PutWindowRectangle(h, r.row, r.col, r.rows, r.cols, cells.data()), 0) << k;
    }
    ASSERT_GT(CellLyrClose(h), 0);
    EXPECT_EQ(ReadAllCells(path + "/grid.tif"), expected);
    // 3 x 3 tiles, each stored once, and a directory well under one tile.
    EXPECT_LT(SizeOf(path + "/grid.tif"), 10LL * 256 * 256 * 4);
    EXPECT_EQ(SizeOf(path + "/grid.tif\\new"), -1);
  }
}

// A replacement that runs out of room half way (its first band of tiles fits, the second does
// not) fails, leaves the old grid as it was and nothing beside it, and gives the room back.
TEST_F(TileWriteTest, AReplacementThatRunsOutOfRoomLeavesTheOldGrid) {
  const std::string disk = m_Root.Sub("disk");
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a 4 MiB tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  constexpr int kSide = 512;  // 2 x 2 tiles, 512 KiB a band of tiles
  const double box[4] = {0, 0, kSide, kSide};
  SetWindow(0, 0, kSide, kSide, 1);
  const std::string path = disk + "/g";
  int h = CellLayerCreate(path.c_str(), 2, 1, 1, 1.0, box);
  ASSERT_GE(h, 0);
  const std::vector<int> old(kSide * kSide, 3);
  ASSERT_GT(PutWindowRectangle(h, 0, 0, kSide, kSide, old.data()), 0);
  ASSERT_GT(CellLyrClose(h), 0);
  const auto free_bytes = [&disk] {
    struct statvfs st;
    return ::statvfs(disk.c_str(), &st) == 0 ? static_cast<long long>(st.f_bavail) * st.f_frsize
                                             : -1LL;
  };
  // Leave room for the new file's directory and one band of tiles, not two.
  {
    std::ofstream filler(disk + "/filler", std::ios::binary);
    const std::string chunk(4096, 'f');
    const long long keep = 700 * 1024;
    for (long long left = free_bytes() - keep; left > 0; left -= 4096) {
      filler.write(chunk.data(), chunk.size());
    }
  }
  const long long before = free_bytes();
  ASSERT_GT(before, 512 * 1024);
  ASSERT_LT(before, 1024 * 1024);
  h = CellLayerReplace(path.c_str(), 2, 1, 1, 1.0, box);
  ASSERT_GE(h, 0);
  const std::vector<int> cells(kSide * kSide, 4);
  const bool first = PutWindowRectangle(h, 0, 0, 256, kSide, cells.data()) > 0;
  const bool second = PutWindowRectangle(h, 256, 0, 256, kSide, cells.data() + 256 * kSide) > 0;
  EXPECT_TRUE(first) << "the first band fits";
  EXPECT_FALSE(second) << "the second does not";
  EXPECT_LT(CellLyrClose(h), 0);
  EXPECT_EQ(ReadGrid(path), old);
  EXPECT_EQ(SizeOf(path + "/grid.tif\\new"), -1);
  EXPECT_EQ(free_bytes(), before);
}

// The file a replacement takes the place of keeps a hidden second name until the host tidies
// (so that the rename does not free its pages while the host waits): meanwhile the grid reads
// as the new one, a copy leaves the hidden file out, and one replacement after another keeps
// one such file at most. One left by a process that stopped goes with the next writer.
TEST_F(TileWriteTest, AReplacedFileIsKeptAsideUntilTidiedAndNeverCopied) {
  const std::string path = MakeGrid("g", true, 5);
  const std::string hidden = path + "/grid.tif\\old";
  const double box[4] = {0, 0, 1024, 1024};
  const auto replace = [&](int value) {
    const int h = CellLayerReplace(path.c_str(), 2, 1, 1, 1.0, box);
    const std::vector<int> cells(1024 * 1024, value);
    return h >= 0 && PutWindowRectangle(h, 0, 0, 1024, 1024, cells.data()) > 0 &&
           CellLyrClose(h) > 0;
  };
  const auto inode = [](const std::string& file) {
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 ? static_cast<long long>(st.st_ino) : -1LL;
  };
  const long long first_inode = inode(path + "/grid.tif");
  ASSERT_TRUE(replace(6));
  EXPECT_EQ(inode(hidden), first_inode) << "the replaced file is kept under the hidden name";
  EXPECT_EQ(ReadGrid(path), std::vector<int>(1024 * 1024, 6));
  EXPECT_EQ(GridExists(path.c_str()), 1);

  const std::string copy = m_Root.Sub("c");
  ASSERT_GT(GridCopy(path.c_str(), copy.c_str()), 0);
  EXPECT_EQ(SizeOf(copy + "/grid.tif\\old"), -1);
  EXPECT_EQ(ReadGrid(copy), std::vector<int>(1024 * 1024, 6));

  // A second replacement before any tidy keeps only the file it replaced.
  const long long second_inode = inode(path + "/grid.tif");
  ASSERT_TRUE(replace(7));
  EXPECT_EQ(inode(hidden), second_inode);
  EXPECT_EQ(GridIOTidy(), 1);
  EXPECT_EQ(SizeOf(hidden), -1);
  EXPECT_EQ(GridIOTidy(), 0);
  EXPECT_EQ(ReadGrid(path), std::vector<int>(1024 * 1024, 7));

  // A hidden file left by a process that stopped before tidying goes with the next writer,
  // and changes nothing of the grid.
  {
    std::ofstream left(hidden, std::ios::binary);
    left << Bytes(path + "/grid.tif");
  }
  ASSERT_TRUE(WriteBlock(path, 0, 0, 1, 1, 8));
  EXPECT_EQ(SizeOf(hidden), -1);
  std::vector<int> expected(1024 * 1024, 7);
  expected[0] = 8;
  EXPECT_EQ(ReadGrid(path), expected);

  // The library's exit frees what the host did not.
  ASSERT_TRUE(replace(9));
  EXPECT_GT(SizeOf(hidden), 0);
  GridIOExit();
  EXPECT_EQ(SizeOf(hidden), -1);
  ASSERT_GT(GridIOSetup(), 0);
  EXPECT_EQ(ReadGrid(path), std::vector<int>(1024 * 1024, 9));

  // A replacement the host left open is stored by the exit, and the file it replaced goes too.
  const int open = CellLayerReplace(path.c_str(), 2, 1, 1, 1.0, box);
  ASSERT_GE(open, 0);
  const std::vector<int> cells(1024 * 1024, 10);
  ASSERT_GT(PutWindowRectangle(open, 0, 0, 1024, 1024, cells.data()), 0);
  GridIOExit();
  EXPECT_EQ(SizeOf(hidden), -1) << "the file replaced at exit is kept";
  ASSERT_GT(GridIOSetup(), 0);
  EXPECT_EQ(ReadGrid(path), cells);
}

// A grid replaced through an unnamed file: until its handle closes the folder holds nothing
// new and other processes can lock it (a slow writer holds up no other writer); dropped, it
// leaves the folder as it was; closed, it is the grid, and nothing else is left.
TEST_F(TileWriteTest, AnUnnamedReplacementShowsNothingAndLocksNothingUntilItCloses) {
  const std::string path = MakeGrid("g", true, 1);
  const auto names = [&path] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  // Whether another process can take the folder's lock at once.
  const auto lockable = [&path] {
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
      ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const std::vector<std::string> before = names();
  const double box[4] = {0, 0, 1024, 1024};
  const std::vector<int> cells(1024 * 1024, 2);
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "closed" : "dropped");
    const int h = CellLayerReplaceUnnamed(path.c_str(), 2, 1, 1, 1.0, box);
    ASSERT_GE(h, 0);
    ASSERT_GT(PutWindowRectangle(h, 0, 0, 512, 1024, cells.data()), 0);
    EXPECT_EQ(names(), before);
    EXPECT_TRUE(lockable());
    EXPECT_EQ(ReadGrid(path), std::vector<int>(1024 * 1024, 1));
    if (!keep) {
      EXPECT_GT(CellLyrDiscard(h), 0);
      EXPECT_EQ(names(), before);
      EXPECT_EQ(ReadGrid(path), std::vector<int>(1024 * 1024, 1));
      continue;
    }
    ASSERT_GT(PutWindowRectangle(h, 512, 0, 512, 1024, cells.data()), 0);
    ASSERT_GT(CellLyrClose(h), 0);
    EXPECT_EQ(ReadGrid(path), cells);
    GridIOTidy();
    EXPECT_EQ(names(), before);
  }
  // A folder that does not exist gets no unnamed grid (and none is made).
  EXPECT_LT(CellLayerReplaceUnnamed(m_Root.Sub("none").c_str(), 2, 1, 1, 1.0, box), 0);
  EXPECT_EQ(SizeOf(m_Root.Sub("none")), -1);
}

// A copy takes turns with a writer of its source, like another writer: a writer stopped between
// its open and its commit holds the copy back, and the copy then holds the committed cells
// whole. (A commit moves tiles to room that earlier tiles left, so a copy read while two
// commits go by could take one tile's cells from the room of another.)
TEST_F(TileWriteTest, ACopyWaitsForAWriterOfItsSource) {
  const std::string path = MakeGrid("g", true, 1);
  const std::string copy = m_Root.Sub("c");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    int type = 0;
    double size = 0;
    const int h = CellLayerOpen(path.c_str(), 2, 1, &type, &size);
    const std::vector<int> cells(1024 * 1024, 2);
    const bool put = h >= 0 && PutWindowRectangle(h, 0, 0, 1024, 1024, cells.data()) > 0;
    const char byte = put ? 1 : 0;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    ::raise(SIGSTOP);  // holding the grid's folder, its cells not stored yet
    ::_exit(put && CellLyrClose(h) > 0 ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 1) << "the writer could not write";
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, WUNTRACED), writer);
  ASSERT_TRUE(WIFSTOPPED(status));

  std::atomic<bool> copied{false};
  int result = 0;
  std::thread copier([&] {
    result = GridCopy(path.c_str(), copy.c_str());
    copied = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool copied_while_writing = copied;
  ::kill(writer, SIGCONT);
  copier.join();
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_FALSE(copied_while_writing) << "the copy did not wait for the writer";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(result, 1);
  EXPECT_EQ(ReadGrid(copy), std::vector<int>(1024 * 1024, 2));
  EXPECT_EQ(ReadGrid(path), std::vector<int>(1024 * 1024, 2));
}

TEST_F(TileWriteTest, ATornJournalIsDiscardedWhenTheGridIsOpened) {
  const std::string path = MakeGrid("g", true, 3);
  const std::string before = Bytes(path + "/grid.tif");
  const std::string kinds[] = {"", "cvjourn1", std::string(5000, 'x')};
  for (const std::string& torn : kinds) {
    {
      std::ofstream out(path + "/grid.tif\\journal", std::ios::binary);
      out << torn;
    }
    EXPECT_EQ(ReadGrid(path), std::vector<int>(1024 * 1024, 3));
    EXPECT_EQ(SizeOf(path + "/grid.tif\\journal"), -1) << "the torn journal stays";
    EXPECT_EQ(Bytes(path + "/grid.tif"), before);
  }
}

// A process that writes every cell of the grid is killed at random moments of its run (most of
// which is the commit): the grid then reads as all old or all new cells, whatever was left in
// its folder, and the next opening completes or drops what it finds.
TEST_F(TileWriteTest, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewCells) {
  const std::string path = MakeGrid("g", true, 0);
  auto run_writer = [&](int value) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const bool written = WriteBlock(path, 0, 0, 1024, 1024, value);
      ::_exit(written ? 0 : 1);
    }
    return pid;
  };
  // How long one writer takes here, start to end.
  const auto began = std::chrono::steady_clock::now();
  int status = 0;
  ASSERT_EQ(::waitpid(run_writer(1), &status, 0) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, true);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - began);
  int value = 1, journals_left = 0, completed = 0, kills = 0;
  std::mt19937 random(static_cast<unsigned>(began.time_since_epoch().count()));
  std::uniform_int_distribution<long> delay(0, span.count());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (; kills < 150 && std::chrono::steady_clock::now() < deadline; ++kills) {
    const pid_t pid = run_writer(value + 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    journals_left += SizeOf(path + "/grid.tif\\journal") >= 0 ? 1 : 0;
    const std::vector<int> cells = ReadGrid(path);
    ASSERT_EQ(cells.size(), 1024u * 1024);
    const auto old_cells = std::count(cells.begin(), cells.end(), value);
    const auto new_cells = std::count(cells.begin(), cells.end(), value + 1);
    ASSERT_TRUE(old_cells == 1024 * 1024 || new_cells == 1024 * 1024)
        << "kill " << kills << ": " << old_cells << " old cells and " << new_cells << " new";
    if (new_cells == 1024 * 1024) {
      ++value;
      ++completed;
    }
    ASSERT_EQ(SizeOf(path + "/grid.tif\\journal"), -1);
  }
  std::printf("%d kills over a %ld us writer: %d journals left behind, %d writes stored\n", kills,
              static_cast<long>(span.count()), journals_left, completed);
  EXPECT_GE(kills, 100);
}

}  // namespace
}  // namespace gridio_test
