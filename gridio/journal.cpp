#include "gridio/journal.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "gridio/file_env.h"
#include "gridio/file_io.h"
#include "gridio/folder_lock.h"
#include "gridio/grid_folder.h"
#include "gridio/own_files.h"
#include "gridio/tiff_layout.h"
#include "protocol/coding.h"

namespace corvane_gridio {
namespace {

constexpr char kHeadMagic[8] = {'c', 'v', 'j', 'o', 'u', 'r', 'n', '1'};
constexpr char kTailMagic[8] = {'c', 'v', 'c', 'o', 'm', 'm', 'i', 't'};
constexpr std::size_t kHeadSize = 32;  // magic, inode, record count, payload bytes
constexpr std::size_t kTailSize = 16;  // checksum (4), padding (4), magic
constexpr std::size_t kRecordHead = 16;  // file position, byte count

using vantrel::coding::DecodeFixed32;
using vantrel::coding::DecodeFixed64;
using vantrel::coding::DecodeFixedWidth;
using vantrel::coding::EncodeFixed32;
using vantrel::coding::EncodeFixed64;

std::uint32_t CrcTable(int index) {
  static const auto table = [] {
    std::unique_ptr<std::uint32_t[]> t(new std::uint32_t[256]);
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Reflected CRC-32C polynomial, low bit first, matching the SSE4.2 instruction. For i = 128,
      // seven shifts leave 1 and the eighth step gives 0x82F63B78.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table[index];
}

std::uint32_t SoftCrc(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) crc = CrcTable((crc ^ p[i]) & 0xff) ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("sse4.2"))) std::uint32_t HardCrc(std::uint32_t crc,
                                                         const unsigned char* p,
                                                         std::size_t n) {
  std::uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    c = __builtin_ia32_crc32di(c, DecodeFixed64(p));
  }
  std::uint32_t c32 = static_cast<std::uint32_t>(c);
  for (; n > 0; --n, ++p) c32 = __builtin_ia32_crc32qi(c32, *p);
  return c32;
}
#endif

std::string JournalPath(const std::string& folder) { return JoinPath(folder, kJournalName); }

// The inode ties a journal to one file, so a journal written for a GeoTIFF since replaced by
// rename is not applied to its successor.
std::uint64_t InodeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Writes the journal of `patches` for the file with `inode`; false, leaving no journal,
// when it cannot be written whole.
bool WriteJournal(const std::string& folder, std::uint64_t inode,
                  const std::vector<Patch>& patches) {
  const std::string path = JournalPath(folder);
  // Made anew: never another file that somebody put under the journal's name.
  const int fd = CreateOwn(path, O_WRONLY);
  if (fd < 0) return false;
  char head[kHeadSize];
  std::memcpy(head, kHeadMagic, 8);
  EncodeFixed64(head + 8, inode);
  EncodeFixed64(head + 16, patches.size());
  std::uint64_t payload = 0;
  for (const Patch& p : patches) payload += kRecordHead + p.size;
  EncodeFixed64(head + 24, payload);
  std::vector<char> record_heads(patches.size() * kRecordHead);
  std::vector<iovec> pieces;
  pieces.reserve(2 * patches.size() + 2);
  pieces.push_back({head, kHeadSize});
  std::uint32_t crc = Crc32c(0, head, kHeadSize);
  for (std::size_t i = 0; i < patches.size(); ++i) {
    char* rh = record_heads.data() + i * kRecordHead;
    EncodeFixed64(rh, patches[i].at);
    EncodeFixed64(rh + 8, patches[i].size);
    crc = Crc32c(crc, rh, kRecordHead);
    crc = Crc32c(crc, patches[i].bytes, patches[i].size);
    pieces.push_back({rh, kRecordHead});
    pieces.push_back({const_cast<char*>(patches[i].bytes), patches[i].size});
  }
  char tail[kTailSize] = {};
  EncodeFixed32(tail, crc);
  std::memcpy(tail + 8, kTailMagic, 8);
  pieces.push_back({tail, kTailSize});
  const bool written = WritePiecesFully(fd, &pieces, 0) && SyncFile(fd);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    CurrentFileEnv().Unlink(path);
    return false;
  }
  SyncFolder(folder);
  return true;
}

void RemoveJournal(const std::string& folder) {
  CurrentFileEnv().Unlink(JournalPath(folder));
  SyncFolder(folder);
}

// Checks the journal open as `fd`: true when it is complete and belongs to the file with
// `inode`.
bool JournalComplete(int fd, std::uint64_t inode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  char head[kHeadSize];
  if (size < kHeadSize + kTailSize || !ReadFully(fd, head, kHeadSize, 0) ||
      std::memcmp(head, kHeadMagic, 8) != 0 || DecodeFixed64(head + 8) != inode) {
    return false;
  }
  const std::uint64_t records = DecodeFixed64(head + 16), payload = DecodeFixed64(head + 24);
  if (payload != size - kHeadSize - kTailSize) return false;
  std::uint32_t crc = Crc32c(0, head, kHeadSize);
  std::vector<char> buffer(1 << 20);
  std::uint64_t at = kHeadSize, seen = 0;
  while (at < kHeadSize + payload) {
    char rh[kRecordHead];
    if (at + kRecordHead > kHeadSize + payload || !ReadFully(fd, rh, kRecordHead, at)) return false;
    crc = Crc32c(crc, rh, kRecordHead);
    const std::uint64_t bytes = DecodeFixed64(rh + 8);
    at += kRecordHead;
    if (bytes > kHeadSize + payload - at) return false;
    for (std::uint64_t done = 0; done < bytes;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - done));
      if (!ReadFully(fd, buffer.data(), n, at + done)) return false;
      crc = Crc32c(crc, buffer.data(), n);
      done += n;
    }
    at += bytes;
    ++seen;
  }
  char tail[kTailSize];
  if (seen != records || !ReadFully(fd, tail, kTailSize, at)) return false;
  return DecodeFixed32(tail) == crc && std::memcmp(tail + 8, kTailMagic, 8) == 0;
}

// True when `to` .. `to + bytes` covers whole entries of the `width`-byte array of `count`
// entries at `start`; `*first` is then the index of its first entry.
bool InArray(std::uint64_t to, std::uint64_t bytes, std::uint64_t start, int width,
             std::uint64_t count, std::uint64_t* first) {
  const std::uint64_t size = count * static_cast<std::uint64_t>(width);
  if (width <= 0 || to < start || to - start >= size || bytes > size - (to - start)) return false;
  if ((to - start) % width != 0 || bytes % width != 0) return false;
  *first = (to - start) / width;
  return true;
}

// True when `from` .. `from + bytes` lies outside every byte range of the file's structure that
// is located: all of it in a file of fully known layout; the header, the first directory and its
// values (the tile arrays among them) in a file of another layout, whose commits add the tiles
// it does not hold yet at its end.
bool OutsideStructure(const TiffLayout& l, std::uint64_t from, std::uint64_t bytes) {
  for (const auto& [first, end] : l.structure) {
    if (from < end && first < from + bytes) return false;
  }
  return true;
}

// Checks the complete journal `journal` against the GeoTIFF `target` it belongs to: true when
// every record lies within the file and either covers whole entries of its tile arrays, setting
// each tile to room inside the file and outside its structure with the byte count of a raw tile
// (or to none), or is the cells of one whole tile where the tile arrays (as the journal leaves
// them) put a tile. What a commit writes is always so; anything else (a journal made by hand, or
// for another layout) is not applied, so that no record lands on the file's structure or beyond
// its end.
bool JournalFits(int journal, int target) {
  TiffLayout l;
  struct stat st;
  if (!ReadTiffLayout(target, &l) || ::fstat(target, &st) != 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto tiles = static_cast<std::uint64_t>(l.TileCount());
  const std::uint64_t tile_bytes = l.TileBytes();
  char head[kHeadSize];
  if (!ReadFully(journal, head, kHeadSize, 0)) return false;
  const std::uint64_t end = kHeadSize + DecodeFixed64(head + 24);
  std::map<std::uint64_t, std::uint64_t> offsets, counts;  // entries the journal sets
  std::vector<std::uint64_t> tiles_at;                    // where it writes whole tiles
  std::vector<unsigned char> entries;
  for (std::uint64_t at = kHeadSize; at < end;) {
    char rh[kRecordHead];
    if (!ReadFully(journal, rh, kRecordHead, at)) return false;
    const std::uint64_t to = DecodeFixed64(rh), bytes = DecodeFixed64(rh + 8);
    at += kRecordHead;
    if (to > size || bytes > size - to) return false;
    std::uint64_t first = 0;
    const bool in_offsets = InArray(to, bytes, l.offsets_at, l.offset_width, tiles, &first);
    if (in_offsets || InArray(to, bytes, l.counts_at, l.count_width, tiles, &first)) {
      const int width = in_offsets ? l.offset_width : l.count_width;
      entries.resize(static_cast<std::size_t>(bytes));
      if (!ReadFully(journal, entries.data(), entries.size(), at)) return false;
      auto& set = in_offsets ? offsets : counts;
      for (std::uint64_t k = 0; k < bytes / width; ++k) {
        set[first + k] = DecodeFixedWidth(entries.data() + k * width, width);
      }
    } else if (bytes == tile_bytes) {
      tiles_at.push_back(to);
    } else if (bytes != 0) {
      return false;
    }
    at += bytes;
  }
  for (const auto& [index, offset] : offsets) {
    if (offset != 0 && (offset < 8 || offset > size || tile_bytes > size - offset)) return false;
    // A commit moves tiles only to room outside the file's structure: a tile set onto the
    // directory or the tile arrays would have its cells written over them.
    if (offset != 0 && !OutsideStructure(l, offset, tile_bytes)) return false;
  }
  for (const auto& [index, count] : counts) {
    if (count != 0 && count != tile_bytes) return false;
  }
  if (tiles_at.empty()) return true;
  std::set<std::uint64_t> placed;  // where the tile arrays put tiles once the journal is applied
  for (std::uint64_t i = 0; i < tiles; ++i) {
    std::uint64_t offset = 0;
    const auto set = offsets.find(i);
    if (set != offsets.end()) {
      offset = set->second;
    } else if (!ReadArrayEntry(target, l.offsets_at, l.offset_width, static_cast<int>(i),
                               &offset)) {
      return false;
    }
    if (offset != 0) placed.insert(offset);
  }
  for (const std::uint64_t to : tiles_at) {
    if (placed.count(to) == 0) return false;
  }
  return true;
}

// Writes every record of the complete journal `journal` into `target`.
bool ReplayJournal(int journal, int target) {
  std::vector<char> buffer(1 << 20);
  char head[kHeadSize];
  if (!ReadFully(journal, head, kHeadSize, 0)) return false;
  const std::uint64_t end = kHeadSize + DecodeFixed64(head + 24);
  for (std::uint64_t at = kHeadSize; at < end;) {
    char rh[kRecordHead];
    if (!ReadFully(journal, rh, kRecordHead, at)) return false;
    const std::uint64_t to = DecodeFixed64(rh), bytes = DecodeFixed64(rh + 8);
    at += kRecordHead;
    for (std::uint64_t done = 0; done < bytes;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - done));
      if (!ReadFully(journal, buffer.data(), n, at + done)) return false;
      Patch p{to + done, buffer.data(), n};
      if (!ApplyPatches(target, {p})) return false;
      done += n;
    }
    at += bytes;
  }
  return SyncFile(target);
}

}  // namespace

std::uint32_t Crc32c(std::uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Inverting on entry and on return cancels out between calls, so chained calls give the checksum
  // of the joined bytes, and 0 starts a new one.
  crc = ~crc;
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool hard = __builtin_cpu_supports("sse4.2");
  crc = hard ? HardCrc(crc, p, n) : SoftCrc(crc, p, n);
#else
  crc = SoftCrc(crc, p, n);
#endif
  return ~crc;
}

bool ApplyPatches(int fd, const std::vector<Patch>& patches) {
  // Patches that follow one another in the file (the entries of neighbouring tiles) go out in
  // one gathered write, in their order.
  std::vector<iovec> pieces;
  for (std::size_t k = 0; k < patches.size();) {
    const std::uint64_t at = patches[k].at;
    std::uint64_t end = at;
    pieces.clear();
    for (; k < patches.size() && patches[k].at == end; ++k) {
      if (patches[k].size == 0) continue;
      pieces.push_back({const_cast<char*>(patches[k].bytes), patches[k].size});
      end += patches[k].size;
    }
    // The inner loop took patches[k] at least, so every turn moves on.
    if (!pieces.empty() && !WritePiecesFully(fd, &pieces, at)) return false;
  }
  return true;
}

bool CommitPatches(const std::string& folder, int fd, const std::vector<Patch>& patches) {
  if (patches.empty()) return true;
  if (!WriteJournal(folder, InodeOf(fd), patches)) return false;
  // The kept figures describe the cells before the change: gone before any cell changes.
  CurrentFileEnv().Unlink(JoinPath(folder, kStatsName));
  if (!ApplyPatches(fd, patches) || !SyncFile(fd)) return false;
  RemoveJournal(folder);
  return true;
}

bool HasJournal(const std::string& folder) {
  struct stat st;
  // lstat does not follow links, so a symbolic link of that name does not count as a journal.
  return ::lstat(JournalPath(folder).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void RecoverLocked(const std::string& folder) {
  if (!HasJournal(folder)) return;
  const int journal = OpenOwnForReading(JournalPath(folder));
  const int target = ::open(JoinPath(folder, kTiffName).c_str(), O_RDWR | O_CLOEXEC);
  bool keep = false;
  if (journal >= 0 && target >= 0 && JournalComplete(journal, InodeOf(target)) &&
      JournalFits(journal, target)) {
    CurrentFileEnv().Unlink(JoinPath(folder, kStatsName));
    // A journal that cannot be applied now stays for the next opening.
    keep = !ReplayJournal(journal, target);
  }
  if (journal >= 0) ::close(journal);
  if (target >= 0) ::close(target);
  if (!keep) RemoveJournal(folder);
}

}  // namespace corvane_gridio
