#include "gridio/layer_memo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "gridio/file_io.h"
#include "gridio/grid_folder.h"
#include "gridio/tiff_layout.h"

namespace corvane_gridio {
namespace {

// The structure of a file is a few kilobytes; a larger one is not worth comparing.
constexpr std::uint64_t kStructureMax = 1 << 20;

struct Description {
  unsigned long long device = 0, inode = 0;
  long long folder_mtime_ns = 0, folder_ctime_ns = 0;
  std::string structure;  // the bytes the description comes from (tile arrays zeroed)
  int width = 0, height = 0;
  double geo[6] = {0, 1, 0, 0, 0, -1};
  int cell_type = 1;
  bool float_source = false, has_nodata = false;
  double nodata = 0.0;
  int nodata_int = 0;
  float nodata_float = 0;
};

// By normal folder. Made on first use and freed by ForgetAllDescriptions (GridIOExit), not by
// a static destructor: a host may call GridIOExit from its own static destructors, after this
// library's statics are gone.
std::map<std::string, Description>* g_kept = nullptr;

std::map<std::string, Description>& Kept() {
  if (g_kept == nullptr) g_kept = new std::map<std::string, Description>();
  return *g_kept;
}

long long Ns(const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

// Zeroes the bytes of [from, to) that fall in `piece`, which holds the file's bytes from `at`.
void Zero(std::uint64_t from, std::uint64_t to, std::uint64_t at, std::string* piece) {
  const std::uint64_t lo = std::max(from, at), hi = std::min(to, at + piece->size());
  if (lo < hi) std::memset(&(*piece)[lo - at], 0, hi - lo);
}

// The bytes of every structure range of `layout` in file `fd`, tile arrays zeroed; false when
// the layout is not fully known or the bytes cannot be read.
bool ReadStructure(int fd, const TiffLayout& layout, std::string* out) {
  if (!layout.structure_known) return false;
  out->clear();
  const auto tiles = static_cast<std::uint64_t>(layout.TileCount());
  for (const auto& range : layout.structure) {
    if (range.second < range.first || out->size() + (range.second - range.first) > kStructureMax) {
      return false;
    }
    std::string piece(range.second - range.first, '\0');
    if (!piece.empty() && !ReadFully(fd, &piece[0], piece.size(), range.first)) return false;
    Zero(layout.offsets_at, layout.offsets_at + tiles * layout.offset_width, range.first, &piece);
    Zero(layout.counts_at, layout.counts_at + tiles * layout.count_width, range.first, &piece);
    out->append(piece);
  }
  return true;
}

// Device, inode of `fd` and the times of `folder`; false when either cannot be read.
bool ReadIdentity(int fd, const std::string& folder, Description* out) {
  struct stat file, dir;
  if (::fstat(fd, &file) != 0 || ::stat(folder.c_str(), &dir) != 0) return false;
  out->device = file.st_dev;
  out->inode = file.st_ino;
  out->folder_mtime_ns = Ns(dir.st_mtim);
  out->folder_ctime_ns = Ns(dir.st_ctim);
  return true;
}

// Copies the description fields (the same names in a Layer and a Description).
template <class From, class To>
void CopyDescription(const From& from, To* to) {
  to->width = from.width;
  to->height = from.height;
  std::memcpy(to->geo, from.geo, sizeof to->geo);
  to->cell_type = from.cell_type;
  to->float_source = from.float_source;
  to->has_nodata = from.has_nodata;
  to->nodata = from.nodata;
  to->nodata_int = from.nodata_int;
  to->nodata_float = from.nodata_float;
}

}  // namespace

void KeepDescription(const Layer& layer) {
  const std::string key = NormalFolder(layer.folder);
  Kept().erase(key);
  if (!layer.editor || !layer.publish_as.empty()) return;
  Description d;
  const TiffLayout& layout = layer.editor->layout();
  if (!ReadIdentity(layer.editor->fd(), layer.folder, &d) ||
      !ReadStructure(layer.editor->fd(), layout, &d.structure)) {
    return;
  }
  CopyDescription(layer, &d);
  Kept()[key] = std::move(d);
}

bool RecallDescription(Layer* layer) {
  const auto it = Kept().find(NormalFolder(layer->folder));
  if (it == Kept().end()) return false;
  const Description& d = it->second;
  const int fd = ::open(layer->file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Description now;
  TiffLayout layout;
  const bool same = ReadIdentity(fd, layer->folder, &now) && now.device == d.device &&
                    now.inode == d.inode && now.folder_mtime_ns == d.folder_mtime_ns &&
                    now.folder_ctime_ns == d.folder_ctime_ns && ReadTiffLayout(fd, &layout) &&
                    ReadStructure(fd, layout, &now.structure) && now.structure == d.structure;
  ::close(fd);
  if (!same) {
    Kept().erase(it);
    return false;
  }
  CopyDescription(d, layer);
  return true;
}

void ForgetDescription(const std::string& folder) {
  if (g_kept != nullptr) g_kept->erase(NormalFolder(folder));
}

void ForgetAllDescriptions() {
  delete g_kept;
  g_kept = nullptr;
}

}  // namespace corvane_gridio
