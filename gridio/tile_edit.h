#pragma once
// Changing the cells of an uncompressed tiled GeoTIFF one tile at a time, without GDAL: the
// tiles a write touches are read into memory (whole tiles), changed there, and stored on
// commit, and nothing else of the file is written. Tiles that the file does not hold yet
// (sparse ones) are added at its end and entered in its tile arrays. Reads through the editor
// see its own changes.
//
// A published file (a grid that readers see) changes whole or not at all. When its layout is
// fully known (one image, every directory value located), changed tiles are written once, to
// room no tile of the file uses (gaps left by tiles moved before, else the end of the file),
// and the commit only switches the tile arrays to them through the folder's journal: until
// then the file still reads as before, after it as changed, and the room of the old tiles is
// free for the next commit (the file grows by at most one commit's tiles). A tile a write
// covers whole goes from the caller's cells straight to its new room, never through memory
// here. Files of other layouts commit every changed tile through the journal and then in
// place. A new file that no reader sees yet is written straight, and tiles of bands the writer
// has passed are stored early so that a grid written row by row is never held twice in memory.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "gridio/tiff_layout.h"

namespace corvane_gridio {

class TileEditor {
 public:
  // Opens `file` (the GeoTIFF of grid folder `folder`) for changing its tiles; null when it
  // cannot be opened for writing or its tiles are not raw cells of `cell_type` (1 integer,
  // 2 float). A sparse tile reads as `fill` (the file's nodata, as 4 raw bytes).
  static std::unique_ptr<TileEditor> Open(const std::string& folder, const std::string& file,
                                          int cell_type, std::uint32_t fill, bool published);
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
  bool Changed() const { return m_Changed > 0; }
  // From now on the file is published: later commits go through the journal.
  void Publish() { m_Published = true; }
  int fd() const { return m_Fd; }

 private:
  struct Tile {
    std::unique_ptr<char[]> bytes;  // null until needed, and while `room` holds the cells
    std::uint64_t offset = 0;  // where the file's tile arrays put it; 0: not held yet (sparse)
    std::uint64_t room = 0;    // free room its new cells go to before the commit; 0: none yet
    bool dirty = false;
  };
  TileEditor() = default;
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
  // Reads the file's tile arrays into m_Offsets and m_Counts; false when they cannot be read.
  bool ReadArrays();
  // Lists the free room of the file: gaps that neither a tile nor the file's structure uses,
  // but the one right after the header. False when the tile arrays cannot be read.
  bool FindRoom();
  // The commit of a published file through new room (see above).
  bool CommitToRoom();
  // Writes the changed tiles of bands above `band` straight to the unpublished file and
  // forgets them.
  bool StoreBandsAbove(int band);
  bool StoreTiles(bool published, int below_band);
  // WriteStraight for the whole band of tiles `band`, columns [col, col + cols).
  bool WriteBandStraight(int band, int col, int cols, const char* in, std::size_t stride);

  std::string m_Folder;
  int m_Fd = -1;
  TiffLayout m_Layout;
  std::uint32_t m_Fill = 0;
  bool m_Published = false;
  // Changed tiles of the published file go to free room (its layout is fully known).
  bool m_UseRoom = false;
  bool m_RoomKnown = false;             // m_Room and m_End are read
  std::vector<std::uint64_t> m_Room;    // free tile-sized room, lowest last
  std::uint64_t m_End = 0;              // end of the file with the room taken at its end
  std::uint64_t m_Grown = 0;            // file size before room was taken at its end
  // With m_UseRoom: the file's tile arrays as last read (they change only by this editor's
  // commits, which forget them).
  bool m_ArraysKnown = false;
  std::vector<std::uint64_t> m_Offsets, m_Counts;
  bool m_Broken = false;                // a commit to room failed: nothing more is stored
  std::unique_ptr<char[]> m_Fill4;      // one tile row of `m_Fill` cells
  int m_Changed = 0;  // dirty tiles
  std::map<int, Tile> m_Tiles;
};

}  // namespace corvane_gridio
