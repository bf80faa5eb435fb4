#include "gridio/tile_read_memo.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace corvane_gridio {
namespace {

// A number GDAL gives for block (`bx`, `by`) under `key` ("OFFSET" or "SIZE") in the band's
// "TIFF" metadata; -1 when there is none (a sparse block has none, or 0).
long long BlockNumber(GDALRasterBandH band, const char* key, int bx, int by) {
  char name[64];
  std::snprintf(name, sizeof name, "BLOCK_%s_%d_%d", key, bx, by);
  const char* text = GDALGetMetadataItem(band, name, "TIFF");
  if (text == nullptr || *text == '\0') return -1;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' ? value : -1;
}

}  // namespace

std::pair<long long, long long> TileReadMemo::Span(GDALRasterBandH band, int bx, int by,
                                                   int across, int down) {
  const std::size_t count = static_cast<std::size_t>(across) * static_cast<std::size_t>(down);
  if (m_Spans.size() != count) m_Spans.assign(count, {-2, -2});
  std::pair<long long, long long>& span =
      m_Spans[static_cast<std::size_t>(by) * static_cast<std::size_t>(across) +
              static_cast<std::size_t>(bx)];
  if (span.first == -2) {
    span = {BlockNumber(band, "OFFSET", bx, by), BlockNumber(band, "SIZE", bx, by)};
  }
  return span;
}

void TileReadMemo::Forget() {
  if (m_Fd >= 0) ::close(m_Fd);
  m_Fd = -1;
  m_Raw.reset();
  m_Spans.clear();
}

}  // namespace corvane_gridio
