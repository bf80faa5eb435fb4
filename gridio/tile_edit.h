#pragma once
// Changing the cells of an uncompressed tiled GeoTIFF one tile at a time, without GDAL: the
// tiles a write touches are read into memory (whole tiles), changed there, and stored on
// commit, and nothing else of the file is written. Tiles that the file does not hold yet
// (sparse ones) are added at its end and entered in its tile arrays. Reads through the editor
// see its own changes. How a commit stores them, and why a crash at any moment leaves the
// cells from before or after it, is told in tile_commit.h; where new tiles go, in tile_room.h.
//
// Pieces: tile_edit.cpp (opening, the held tiles, reads and writes through memory),
// tile_stream.cpp (tiles of a new file written straight from the caller's cells),
// tile_commit.cpp (the commits), tile_room.cpp (free room, from the layout alone),
// tile_cache.cpp (the tiles held).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "gridio/tiff_layout.h"
#include "gridio/tile_cache.h"

namespace corvane_gridio {

// A rectangle of grid cells.
struct CellRect {
  int col = 0, row = 0, cols = 0, rows = 0;
};

class TileEditor {
 public:
  // Opens `file` (the GeoTIFF of grid folder `folder`) for changing its tiles; null when it
  // cannot be opened for writing or its tiles are not raw cells of `cell_type` (1 integer,
  // 2 float). A sparse tile reads as `fill` (the file's nodata, as 4 raw bytes).
  static std::unique_ptr<TileEditor> Open(const std::string& folder, const std::string& file,
                                          int cell_type, std::uint32_t fill, bool published);
  // Opens `file` read-only for changes that are only held: every changed tile stays in memory
  // (reads see it), Commit stores nothing and keeps them, and EachChanged hands them out. For a
  // writer whose cells go elsewhere (a grid on an object store), on a file it must not change.
  static std::unique_ptr<TileEditor> OpenHeld(const std::string& file, int cell_type,
                                              std::uint32_t fill);
  ~TileEditor();
  TileEditor(const TileEditor&) = delete;
  TileEditor& operator=(const TileEditor&) = delete;

  // Grid cells [col, col + cols) x [row, row + rows) (inside the grid) as raw cells into `out`,
  // `stride` bytes apart; false when a tile cannot be read.
  bool Read(int col, int row, int cols, int rows, char* out, std::size_t stride);
  // The same rectangle from `in`; false when a tile it changes cannot be read first.
  bool Write(int col, int row, int cols, int rows, const char* in, std::size_t stride);
  // As Write; but while the file is not published, tiles the rectangle covers whole (every
  // cell inside the grid) go from `in` straight to the file, one gathered write per band of
  // tiles, neither copied nor held (tile_stream.cpp). Tiles it covers in part, and tiles held
  // with earlier changes, are changed in memory as Write does.
  bool WriteStraight(int col, int row, int cols, int rows, const char* in, std::size_t stride);
  // Stores every changed tile (see above); false when they could not be stored: the file then
  // reads as before (or, when the journal was complete, as changed from its next opening on).
  // After a failure the editor keeps the tiles as changed, but a published file it wrote with
  // new room stores nothing more.
  bool Commit();
  bool Changed() const { return m_Tiles.changed() > 0; }
  // Holds `cells` (a whole tile's raw bytes) as the cells of tile `index`, unchanged: reads see
  // them, and they are stored only when a write changes them. For a held editor (OpenHeld) over
  // an older copy of a grid, laying newer tiles over it; false when the tile cannot be found.
  bool Hold(int index, const char* cells);
  // Calls `visit(tile index, its cells)` for each changed tile held in memory, in index order
  // (every changed tile, for an editor opened by OpenHeld); stops at the first false.
  bool EachChanged(const std::function<bool(int, const char*)>& visit);
  const TiffLayout& layout() const { return m_Layout; }
  // From now on the file is published: later commits go through the journal.
  void Publish() {
    if (m_Way == CommitWay::kStraight) m_Way = CommitWay::kInPlace;
  }
  int fd() const { return m_Fd; }
  // From now on the editor keeps the rectangles written through it (Write, WriteStraight),
  // commits or not, rows written one after another folded into one: for a writer that may have
  // to write its cells again onto another copy of the grid.
  void KeepWriteLog() { m_LogWrites = true; }
  const std::vector<CellRect>& write_log() const { return m_WriteLog; }
  // Gives the file an mtime later than `after_ns`, than the fine clock and than the last one
  // this editor gave or found (grid_identity.h, StampChange): every commit to a published file
  // does; a new file is stamped past the file it replaces just before it takes its name.
  void Stamp(long long after_ns);

 private:
  // How commits store the changed tiles (tile_commit.h tells each in full).
  enum class CommitWay {
    kStraight,  // a file no reader sees: written in place, bands passed stored early
    kToRoom,    // a published file of fully known layout: new room, then the arrays switch
    kInPlace,   // a published file of another layout: every tile through the journal
    kStopped,   // a commit to room failed: nothing more is stored
    kHeld,      // nothing is stored: changed tiles stay in memory (OpenHeld)
  };
  using Tile = TileCache::Tile;
  // The file's tile arrays as last read.
  struct Arrays {
    std::vector<std::uint64_t> offsets, counts;
  };
  // The room a commit to room may take.
  struct FreeSpace {
    std::vector<std::uint64_t> rooms;  // free tile-sized room, lowest last
    std::uint64_t end = 0;    // end of the file with the room taken at its end
    std::uint64_t grown = 0;  // file size before room was taken at its end
  };
  TileEditor() = default;
  // Commits to room (and a stopped editor, which took room before) keep the arrays read once.
  bool UsesRoom() const { return m_Way == CommitWay::kToRoom || m_Way == CommitWay::kStopped; }
  // The record of the tile at `index` (its cells not read yet); null when its array entries
  // cannot be read or it is not a raw tile.
  Tile* Find(int index);
  // The tile at `index` with its cells in memory: read from the file (its new room first)
  // unless `whole` (the caller overwrites all its cells inside the grid); null when it cannot
  // be read.
  Tile* Get(int index, bool whole);
  // Writes the cells of tile (`tx`, `ty`), all inside rectangle `in` (grid cell (`col`,
  // `row`) at `in`, `stride` bytes a row), straight to free room; false when that fails.
  bool WriteToRoom(Tile* tile, int tx, int ty, int col, int row, const char* in,
                   std::size_t stride);
  // Appends to `pieces` the rows of a tile of column `tx` whose first `rows_inside` rows lie in
  // the grid, as one gathered write takes them: each row's cells inside the grid from `cells`
  // (the tile's first cell, `stride` bytes a row), cells beyond the grid's edge as nodata.
  void AppendTilePieces(int tx, int rows_inside, const char* cells, std::size_t stride,
                        std::vector<iovec>* pieces);
  // Takes room for one tile that no tile of the file uses; false when there is none to take
  // (a full disk, or beyond a classic TIFF's 4 GiB).
  bool TakeRoom(std::uint64_t* at);
  // Reads the file's tile arrays into m_Arrays; false when they cannot be read.
  bool ReadArrays();
  // Lists the free room of the file into m_Free (tile_room.h); false when the tile arrays
  // cannot be read.
  bool FindRoom();
  // The commits (tile_commit.cpp): to new room, and of every tile through the journal (or, for
  // a file no reader sees, straight) in place.
  bool CommitToRoom();
  bool StoreTiles(bool published, int below_band);
  // Writes the changed tiles of bands above `band` straight to the unpublished file and
  // forgets them.
  bool StoreBandsAbove(int band);
  // WriteStraight for the whole band of tiles `band`, columns [col, col + cols).
  bool WriteBandStraight(int band, int col, int cols, const char* in, std::size_t stride);

  std::string m_Folder;
  int m_Fd = -1;
  long long m_Mtime = 0;  // the mtime the last stamp gave, or the file's when opened
  TiffLayout m_Layout;
  std::uint32_t m_Fill = 0;
  CommitWay m_Way = CommitWay::kStraight;
  // While UsesRoom(): read when first needed, dropped after each commit (which moves tiles;
  // nothing else changes them, as the writer holds the folder's lock).
  std::optional<FreeSpace> m_Free;
  std::optional<Arrays> m_Arrays;
  std::unique_ptr<char[]> m_Fill4;  // one tile row of `m_Fill` cells
  TileCache m_Tiles;
  bool m_LogWrites = false;
  std::vector<CellRect> m_WriteLog;
  void LogWrite(int col, int row, int cols, int rows);
};

}  // namespace corvane_gridio
