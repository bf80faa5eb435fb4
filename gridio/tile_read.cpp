#include "gridio/tile_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "gridio/file_io.h"

namespace corvane_gridio {
namespace {

// Bytes of tile rows read from the file at once: small enough to stay in the processor's cache
// while they are copied out.
constexpr std::size_t kChunkBytes = 64 * 1024;
// ... and when they are read straight into place, where they are only looked at once more
// (the missing cells mapped), and fewer, larger reads cost less.
constexpr std::size_t kInPlaceChunkBytes = 256 * 1024;

// The layer's file for one read: the descriptor the layer keeps, or one opened for this read
// alone.
class File {
 public:
  explicit File(Layer* layer) {
    TileReadMemo& memo = layer->tile_memo();
    if (memo.fd() >= 0) {
      m_Fd = memo.fd();
      m_Kept = true;
      return;
    }
    m_Fd = ::open(layer->file().c_str(), O_RDONLY | O_CLOEXEC);
    const std::optional<FileIdentity>& identity = layer->identity();
    if (m_Fd < 0 || !identity) return;
    // Kept only when it is the very file whose identity was recorded before the dataset was
    // opened (nothing was renamed over it in between).
    struct stat st;
    if (::fstat(m_Fd, &st) == 0 && st.st_dev == identity->device &&
        st.st_ino == identity->inode) {
      memo.Keep(m_Fd);
      m_Kept = true;
    }
  }
  ~File() {
    if (m_Fd >= 0 && !m_Kept) ::close(m_Fd);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return m_Fd; }
  // Whether the layer keeps the descriptor (then it is the same file throughout).
  bool kept() const { return m_Kept; }

 private:
  int m_Fd = -1;
  bool m_Kept = false;
};

// True when the file's cells can be read raw: an uncompressed, little-endian, single-band
// GeoTIFF of exactly the layer's class type, without a bit depth of its own.
bool RawCells(Layer* layer, const File& file) {
  TileReadMemo& memo = layer->tile_memo();
  if (memo.raw()) return *memo.raw();
  GDALDatasetH ds = layer->dataset();
  GDALRasterBandH band = layer->band();
  const GDALDataType want = layer->shape().cell_type() == 1 ? GDT_Int32 : GDT_Float32;
  if (GDALGetRasterCount(ds) != 1 || GDALGetRasterDataType(band) != want) return false;
  if (GDALGetMetadataItem(ds, "COMPRESSION", "IMAGE_STRUCTURE") != nullptr) return false;
  if (GDALGetMetadataItem(band, "NBITS", "IMAGE_STRUCTURE") != nullptr) return false;
  char order[2];
  const bool raw = ::pread(file.fd(), order, 2, 0) == 2 && order[0] == 'I' && order[1] == 'I';
  // Known for as long as the layer keeps its descriptor: the same file throughout.
  if (file.kept()) memo.NoteRaw(raw);
  return raw;
}

}  // namespace

bool ReadTiles(Layer* layer, int col, int row, int cols, int rows, char* out,
               std::size_t stride, const TileRowCopy& copy, const TileRowFix& fix) {
  const GridShape& shape = layer->shape();
  // A layer with a tile editor reads through it (its tiles may differ from the file's).
  if (layer->writable() || layer->editor() != nullptr || layer->file().empty() || cols <= 0 ||
      rows <= 0) {
    return false;
  }
  int tile_cols = 0, tile_rows = 0;
  GDALGetBlockSize(layer->band(), &tile_cols, &tile_rows);
  // Strips (blocks as wide as the grid) hold each row's cells apart from the next row's
  // wanted ones; only tiles are read this way.
  if (tile_cols <= 0 || tile_rows <= 0 || tile_cols >= shape.width()) return false;
  const File file(layer);
  if (file.fd() < 0 || !RawCells(layer, file)) return false;

  const int across = (shape.width() + tile_cols - 1) / tile_cols;
  const int down = (shape.height() + tile_rows - 1) / tile_rows;
  constexpr std::size_t kCell = 4;
  const std::size_t tile_row_bytes = static_cast<std::size_t>(tile_cols) * kCell;
  // Tile rows read at once: about kChunkBytes, at least one.
  const int chunk_rows =
      static_cast<int>(std::max<std::size_t>(1, kChunkBytes / tile_row_bytes));
  const int in_place_rows =
      static_cast<int>(std::max<std::size_t>(1, kInPlaceChunkBytes / tile_row_bytes));
  std::vector<char> chunk(static_cast<std::size_t>(std::min(chunk_rows, tile_rows)) *
                          tile_row_bytes);
  for (int by = row / tile_rows; by * tile_rows < row + rows; ++by) {
    const int r0 = std::max(row, by * tile_rows), r1 = std::min(row + rows, (by + 1) * tile_rows);
    for (int bx = col / tile_cols; bx * tile_cols < col + cols; ++bx) {
      const auto [offset, size] = layer->tile_memo().Span(layer->band(), bx, by, across, down);
      if (offset <= 0 || size < static_cast<long long>(tile_row_bytes) * tile_rows) return false;
      const int c0 = std::max(col, bx * tile_cols), c1 = std::min(col + cols, (bx + 1) * tile_cols);
      const std::size_t before = static_cast<std::size_t>(c0 - bx * tile_cols) * kCell;
      const std::size_t wanted = static_cast<std::size_t>(c1 - c0) * kCell;
      char* const first = out + static_cast<std::size_t>(r0 - row) * stride +
                          static_cast<std::size_t>(c0 - col) * kCell;
      // Read straight into place when the tile's rows land back to back in `out` (the
      // rectangle's rows are the tile's whole rows): the kernel's copy out of the page cache is
      // then the only move of the cells here. Rows that land apart would take a piece of the
      // read each, which costs more than the copy saves.
      const bool in_place = fix && wanted == tile_row_bytes && stride == wanted;
      const int step = in_place ? in_place_rows : chunk_rows;
      // Tile rows [r0, r1) lie back to back in the file.
      for (int r = r0; r < r1; r += step) {
        const int n = std::min(step, r1 - r);
        const std::uint64_t from = static_cast<std::uint64_t>(offset) +
                                   static_cast<std::uint64_t>(r - by * tile_rows) * tile_row_bytes;
        char* const to = first + static_cast<std::size_t>(r - r0) * stride;
        if (in_place) {
          if (!ReadFully(file.fd(), to, static_cast<std::size_t>(n) * tile_row_bytes, from)) {
            return false;
          }
          fix(to, (c1 - c0) * n);
          continue;
        }
        if (!ReadFully(file.fd(), chunk.data(), static_cast<std::size_t>(n) * tile_row_bytes,
                       from)) {
          return false;
        }
        for (int i = 0; i < n; ++i) {
          copy(chunk.data() + static_cast<std::size_t>(i) * tile_row_bytes + before,
               to + static_cast<std::size_t>(i) * stride, c1 - c0);
        }
      }
    }
  }
  return true;
}

}  // namespace corvane_gridio
