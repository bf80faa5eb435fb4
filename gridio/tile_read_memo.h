#pragma once
// What reads from a layer's tiles (tile_read.h) learn once and keep while the layer's dataset
// stays the one it opened: the file's descriptor, whether its cells can be read raw, and where
// each tile lies. The directory of an unwritten, read-only layer does not move, so each tile is
// looked up in GDAL's metadata once per layer. Forgotten when the layer parses its file again.

#include <gdal.h>

#include <optional>
#include <utility>
#include <vector>

namespace corvane_gridio {

class TileReadMemo {
 public:
  TileReadMemo() = default;
  ~TileReadMemo() { Forget(); }
  TileReadMemo(const TileReadMemo&) = delete;
  TileReadMemo& operator=(const TileReadMemo&) = delete;

  // The descriptor kept for reads from the tiles; -1 when none is.
  int fd() const { return m_Fd; }
  // Keeps `fd`, opened on the very file the layer's dataset was opened on; closed by Forget.
  void Keep(int fd) { m_Fd = fd; }
  // Whether the kept file's cells can be read raw, once known.
  const std::optional<bool>& raw() const { return m_Raw; }
  void NoteRaw(bool raw) { m_Raw = raw; }
  // Offset and byte count of tile (`bx`, `by`) of a grid `across` x `down` tiles: looked up in
  // `band`'s "TIFF" metadata the first time, then kept. -1 for a number there is none of (a
  // sparse tile).
  std::pair<long long, long long> Span(GDALRasterBandH band, int bx, int by, int across,
                                       int down);
  // Closes the descriptor and forgets all of it.
  void Forget();

 private:
  int m_Fd = -1;
  std::optional<bool> m_Raw;
  // Row after row of tiles; offset -2 not looked up yet.
  std::vector<std::pair<long long, long long>> m_Spans;
};

}  // namespace corvane_gridio
