/*
 * Parses the first directory of a little-endian TIFF or BigTIFF and judges whether its tiles hold
 * plain 32-bit cells. ReadTiffLayout makes one pass over the directory's entries, which fills the
 * size and sample fields, finds the two tile arrays and gathers the byte ranges that are not
 * tiles. It builds the result in a local layout and hands it over only on success, so a failed
 * call leaves the caller's layout as it was. CellsAreRaw judges such a layout, and ReadArrayEntry
 * fetches single array entries from the positions and widths recorded in it.
 */
#include "gridio/tiff_layout.h"

#include "gridio/file_io.h"
#include "protocol/coding.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace corvane_gridio {
namespace {

constexpr int kShort = 3, kLong = 4, kLong8 = 16;

// Covers just the types that are decoded as numbers; 0 tells the directory pass to skip the value,
// while ValueWidth still sizes the other known types so that their bytes can be located.
int TypeWidth(int type) {
  switch (type) {
    case kShort: return 2;
    case kLong: return 4;
    case kLong8: return 8;
    default: return 0;
  }
}

// Bytes per value of every TIFF field type (0: a type this reader does not know).
int ValueWidth(int type) {
  static const int kWidths[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
  return type >= 0 && type < static_cast<int>(sizeof(kWidths) / sizeof(kWidths[0]))
             ? kWidths[type]
             : 0;
}

using vantrel::coding::DecodeFixed16;
using vantrel::coding::DecodeFixed32;
using vantrel::coding::DecodeFixed64;
using vantrel::coding::DecodeFixedWidth;

// One directory entry: where its values are and what the first of them is.
struct Entry {
  int tag = 0, type = 0;
  std::uint64_t count = 0;
  std::uint64_t values_at = 0;  // file position of the values (inline ones included)
  std::uint64_t first = 0;      // the first value when it is a short, long or long8
};

// GDAL may keep notes of its own right after the header: a line
// "GDAL_STRUCTURAL_METADATA_SIZE=nnnnnn bytes\n" and then that many bytes. They are part of the
// file's structure (never room for a tile) when they are there.
void AddNotesAfterHeader(int fd, std::uint64_t at,
                         std::vector<std::pair<std::uint64_t, std::uint64_t>>* out) {
  static const char kPrefix[] = "GDAL_STRUCTURAL_METADATA_SIZE=";
  constexpr std::size_t kPrefixSize = sizeof(kPrefix) - 1;
  char line[64] = {};
  if (!ReadFully(fd, line, sizeof(line) - 1, at) || std::memcmp(line, kPrefix, kPrefixSize) != 0) {
    return;
  }
  std::uint64_t size = 0;
  std::size_t i = kPrefixSize;
  // The bound is tested before each multiplication, so the size stays below about ten times 2^30
  // and cannot overflow 64 bits.
  for (; i < sizeof(line) - 1 && line[i] >= '0' && line[i] <= '9' && size < (1u << 30); ++i) {
    size = size * 10 + static_cast<std::uint64_t>(line[i] - '0');
  }
  const char* end = static_cast<const char*>(std::memchr(line + i, '\n', sizeof(line) - 1 - i));
  if (end == nullptr) return;
  // The range takes in the line itself and the notes after it: at 8, a line of 43 bytes that
  // announces 140 gives [8, 191).
  out->emplace_back(at, at + static_cast<std::uint64_t>(end + 1 - line) + size);
}

}  // namespace

bool ReadArrayEntry(int fd, std::uint64_t at, int width, int index, std::uint64_t* value) {
  unsigned char bytes[8];
  if (!ReadFully(fd, bytes, width, at + static_cast<std::uint64_t>(index) * width)) return false;
  *value = DecodeFixedWidth(bytes, width);
  return true;
}

// True for an entry whose value is the position of a further directory (sub-images, EXIF,
// GPS, interoperability), whose entries and values this reader does not follow.
bool PointsToDirectory(const Entry& e) {
  constexpr int kIfd = 13, kIfd8 = 18;
  static const int kDirectoryTags[] = {330, 34665, 34853, 40965};
  return e.type == kIfd || e.type == kIfd8 ||
         std::find(std::begin(kDirectoryTags), std::end(kDirectoryTags), e.tag) !=
             std::end(kDirectoryTags);
}

bool ReadTiffLayout(int fd, TiffLayout* out) {
  unsigned char head[16];
  if (!ReadFully(fd, head, 8, 0) || head[0] != 'I' || head[1] != 'I') return false;
  TiffLayout layout;
  const std::uint64_t magic = DecodeFixed16(head + 2);
  std::uint64_t ifd = 0;
  if (magic == 42) {
    ifd = DecodeFixed32(head + 4);
  } else if (magic == 43) {
    if (!ReadFully(fd, head, 16, 0) || DecodeFixed16(head + 4) != 8) return false;
    layout.big = true;
    ifd = DecodeFixed64(head + 8);
  } else {
    return false;
  }
  const int count_width = layout.big ? 8 : 2;
  const int entry_size = layout.big ? 20 : 12;
  const int inline_room = layout.big ? 8 : 4;
  unsigned char count_bytes[8];
  if (ifd == 0 || !ReadFully(fd, count_bytes, count_width, ifd)) return false;
  const std::uint64_t entries = DecodeFixedWidth(count_bytes, count_width);
  // The cap keeps a damaged count from causing a huge table: at most 4096 * 20 = 81920 bytes are
  // read.
  if (entries == 0 || entries > 4096) return false;
  std::vector<unsigned char> table(static_cast<std::size_t>(entries) * entry_size);
  if (!ReadFully(fd, table.data(), table.size(), ifd + count_width)) return false;
  const int next_width = layout.big ? 8 : 4;
  unsigned char next[8];
  // A failed read here does not reject the file; it only leaves structure_known false, so gaps are
  // not used as room.
  const bool next_read = ReadFully(fd, next, next_width, ifd + count_width + table.size());
  layout.structure.emplace_back(0, layout.big ? 16 : 8);
  // The notes would start where the header's range ends, at 8 or 16, so that range has to be
  // pushed first.
  AddNotesAfterHeader(fd, layout.structure.back().second, &layout.structure);
  layout.structure.emplace_back(ifd, ifd + count_width + table.size() + next_width);
  layout.structure_known = next_read && DecodeFixedWidth(next, next_width) == 0;  // one image only
  bool have_offsets = false, have_counts = false;
  std::uint64_t offset_entries = 0, count_entries = 0;
  for (std::uint64_t k = 0; k < entries; ++k) {
    const unsigned char* p = table.data() + k * entry_size;
    Entry e;
    e.tag = static_cast<int>(DecodeFixed16(p));
    e.type = static_cast<int>(DecodeFixed16(p + 2));
    e.count = DecodeFixedWidth(p + 4, layout.big ? 8 : 4);
    const unsigned char* value = p + (layout.big ? 12 : 8);
    const int value_width = ValueWidth(e.type);
    // Such an entry may own bytes that are not listed, so the structure no longer counts as
    // complete; the pass itself goes on.
    if (value_width == 0 || e.count > (std::uint64_t{1} << 40) || PointsToDirectory(e)) {
      layout.structure_known = false;
    }
    const std::uint64_t value_bytes = e.count * static_cast<std::uint64_t>(value_width);
    if (value_bytes > static_cast<std::uint64_t>(inline_room)) {
      const std::uint64_t at = DecodeFixedWidth(value, inline_room);
      layout.structure.emplace_back(at, at + value_bytes);
    }
    const int width = TypeWidth(e.type);
    if (width == 0) continue;
    // The file position of the value field, so that an array with a single inline entry is read
    // and patched like any other: directory at 8, entry 2 of a classic file gives 8 + 2 + 24 + 8 =
    // 42.
    const std::uint64_t position = ifd + count_width + k * entry_size + (layout.big ? 12 : 8);
    if (e.count * width <= static_cast<std::uint64_t>(inline_room)) {
      e.values_at = position;
      e.first = DecodeFixedWidth(value, width);
    } else {
      e.values_at = DecodeFixedWidth(value, inline_room);
      unsigned char first[8];
      if (!ReadFully(fd, first, width, e.values_at)) return false;
      e.first = DecodeFixedWidth(first, width);
    }
    const int v = static_cast<int>(e.first);
    // Tags missing from the directory keep the defaults of TiffLayout, such as compression 1; bits
    // starts at 0, so CellsAreRaw refuses a file without tag 258.
    switch (e.tag) {
      case 256: layout.width = v; break;
      case 257: layout.height = v; break;
      case 258: layout.bits = v; break;
      case 259: layout.compression = v; break;
      case 277: layout.samples = v; break;
      case 284: layout.planar = v; break;
      case 322: layout.tile_width = v; break;
      case 323: layout.tile_height = v; break;
      case 339: layout.sample_format = v; break;
      case 324:
        layout.offsets_at = e.values_at;
        layout.offset_width = width;
        offset_entries = e.count;
        have_offsets = true;
        break;
      case 325:
        layout.counts_at = e.values_at;
        layout.count_width = width;
        count_entries = e.count;
        have_counts = true;
        break;
      default: break;
    }
  }
  if (!have_offsets || !have_counts || layout.tile_width <= 0 || layout.tile_height <= 0 ||
      layout.width <= 0 || layout.height <= 0) {
    return false;
  }
  // Rounded up, so a partly filled last tile counts: 1000 columns in tiles of 256 give 1255 / 256
  // = 4.
  layout.tiles_across = (layout.width + layout.tile_width - 1) / layout.tile_width;
  layout.tiles_down = (layout.height + layout.tile_height - 1) / layout.tile_height;
  // One entry per tile in each array.
  const auto tiles = static_cast<std::uint64_t>(layout.tiles_across) * layout.tiles_down;
  if (offset_entries != tiles || count_entries != tiles) return false;
  // Short entries are refused: TiffLayout promises 4 or 8 bytes, and a tile of 256 x 256 cells has
  // 262144 bytes, more than a short can hold.
  if (layout.offset_width < 4 || layout.count_width < 4) return false;
  *out = layout;
  return true;
}

bool CellsAreRaw(const TiffLayout& layout, int cell_type) {
  const int format = cell_type == 1 ? 2 : 3;  // signed integer or IEEE float samples
  return layout.compression == 1 && layout.samples == 1 && layout.planar == 1 &&
         layout.bits == 32 && layout.sample_format == format;
}

}  // namespace corvane_gridio
