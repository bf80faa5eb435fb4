#pragma once
// Changing the cells of an uncompressed tiled GeoTIFF one tile at a time, without GDAL: the
// tiles a write touches are read into memory (whole tiles), changed there, and stored on
// commit, and nothing else of the file is written. Tiles that the file does not hold yet
// (sparse ones) are added at its end and entered in its tile arrays. Reads through the editor
// see its own changes.
//
// A published file (a grid that readers see) commits through the folder's journal, so that a
// commit is whole or not at all; a new file that no reader sees yet is written straight, and
// tiles of bands the writer has passed are stored early so that a grid written row by row is
// never held twice in memory.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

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
  // Stores every changed tile (see above); false when they could not be stored. The editor
  // keeps them as changed after a failure.
  bool Commit();
  // Changes not yet committed.
  bool Changed() const { return m_Changed > 0; }
  // From now on the file is published: later commits go through the journal.
  void Publish() { m_Published = true; }
  int fd() const { return m_Fd; }

 private:
  struct Tile {
    std::unique_ptr<char[]> bytes;
    std::uint64_t offset = 0;  // 0: the file does not hold the tile yet
    bool dirty = false;
  };
  TileEditor() = default;
  // The tile at `index`, read from the file unless `whole` (the caller overwrites all its
  // cells inside the grid); null when it cannot be read.
  Tile* Get(int index, bool whole);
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
  int m_Changed = 0;  // dirty tiles
  std::map<int, Tile> m_Tiles;
};

}  // namespace corvane_gridio
