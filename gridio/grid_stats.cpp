#include "gridio/grid_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "gridio/folder_lock.h"
#include "gridio/grid_folder.h"
#include "gridio/grid_identity.h"
#include "gridio/layer.h"
#include "gridio/own_files.h"

namespace corvane_gridio {

namespace {

// The grid's identity when the figures were computed (grid_identity.h).
using Stamp = StoredIdentity;

struct Kept {
  Stamp stamp;
  GridStats stats;
};

// Sidecar figures kept in memory at most (a root may hold many grids).
constexpr std::size_t kMemoryKeptMost = 4096;

// Statistics kept in memory: for grids whose folder the library does not write to, and the
// figures last read from a sidecar. Each holds for its stamp only.
std::map<std::string, Kept>& MemoryKept() {
  static std::map<std::string, Kept> kept;
  return kept;
}

bool ReadSidecar(const std::string& folder, const Stamp& stamp, GridStats* out) {
  // Only a regular file is read (a FIFO or a link planted under the name is no sidecar).
  const int fd = OpenOwnForReading(JoinPath(folder, kStatsName));
  if (fd < 0) return false;
  FILE* f = ::fdopen(fd, "r");
  if (f == nullptr) {
    ::close(fd);
    return false;
  }
  Kept k;
  int version = 0;
  // Version 1 kept the modification time and size alone: such a file is computed again.
  const int got =
      std::fscanf(f, "corvane-grid-stats %d %lld %lld %lld %lld %lld %lld %lf %lf %lf %lf",
                  &version, &k.stamp.device, &k.stamp.inode, &k.stamp.size, &k.stamp.mtime_ns,
                  &k.stamp.ctime_ns, &k.stats.count, &k.stats.min, &k.stats.max, &k.stats.mean,
                  &k.stats.std_dev);
  std::fclose(f);
  if (got != 11 || version != 2 || !(k.stamp == stamp)) return false;
  *out = k.stats;
  return true;
}

// Writes the sidecar under a temporary name first, so a reader never sees half a file.
bool WriteSidecar(const std::string& folder, const Stamp& stamp, const GridStats& s) {
  const std::string path = JoinPath(folder, kStatsName);
  const std::string temp = JoinPath(folder, kStatsTempName);
  // A file of its own, made anew: never another file planted under the temporary name.
  const int fd = CreateOwn(temp, O_WRONLY);
  if (fd < 0) return false;
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) {
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  const int put = std::fprintf(
      f, "corvane-grid-stats 2 %lld %lld %lld %lld %lld %lld %.17g %.17g %.17g %.17g\n",
      stamp.device, stamp.inode, stamp.size, stamp.mtime_ns, stamp.ctime_ns, s.count, s.min,
      s.max, s.mean, s.std_dev);
  const bool ok = std::fclose(f) == 0 && put > 0;
  // The rename replaces whatever else has the name, but a folder, which goes first.
  struct stat st;
  if (ok && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ClearOwnName(path);
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// One pass over every cell of the grid (Welford's running mean and variance).
bool Compute(const std::string& folder, GridStats* out) {
  std::unique_ptr<Layer> layer = OpenLayer(folder, Layer::Access::kRead);
  if (!layer) return false;
  const GridShape& shape = layer->shape();
  const int w = shape.width(), h = shape.height();
  const int band_rows = std::max(1, std::min(h, (1 << 20) / std::max(1, w)));
  std::vector<double> cells(static_cast<std::size_t>(w) * band_rows);
  const bool has_nodata = shape.nodata().has_value();
  const double nodata = has_nodata ? shape.nodata()->value : 0.0;
  const float nodata_float = has_nodata ? shape.nodata()->as_float : 0.0f;
  const bool is_int = shape.cell_type() == 1;
  GridStats s;
  double mean = 0.0, m2 = 0.0;
  s.min = HUGE_VAL;
  s.max = -HUGE_VAL;
  for (int y = 0; y < h; y += band_rows) {
    const int n = std::min(band_rows, h - y);
    if (GDALRasterIO(layer->band(), GF_Read, 0, y, w, n, cells.data(), w, n, GDT_Float64, 0, 0) !=
        CE_None) {
      return false;
    }
    for (std::size_t i = 0, end = static_cast<std::size_t>(w) * n; i < end; ++i) {
      double v = cells[i];
      if (v != v) continue;
      if (is_int ? (v == kMissingInt || (has_nodata && v == nodata))
                 : (static_cast<float>(v) == MissingFloat() ||
                    (has_nodata && static_cast<float>(v) == nodata_float))) {
        continue;
      }
      if (!is_int) v = static_cast<float>(v);  // as a float row cell reads it
      ++s.count;
      const double d = v - mean;
      mean += d / static_cast<double>(s.count);
      m2 += d * (v - mean);
      s.min = std::min(s.min, v);
      s.max = std::max(s.max, v);
    }
  }
  if (s.count == 0) {
    *out = GridStats();
    return true;
  }
  s.mean = mean;
  s.std_dev = std::sqrt(m2 / static_cast<double>(s.count));
  *out = s;
  return true;
}

}  // namespace

bool GetGridStats(const std::string& folder, GridStats* out) {
  const GridKind kind = KindOf(folder);
  if (kind == GridKind::kNone || out == nullptr) return false;
  // The identity is read, the cells computed and the figures kept with no writer in between
  // (callers hold the folder's lock already; the library's writers take it exclusively).
  const FolderLock lock(folder, LockMode::kShared);
  Stamp stamp;
  bool settled = false;
  if (!ReadGridIdentity(folder, &stamp, &settled)) return false;
  const std::string key = NormalFolder(folder);
  auto& memory = MemoryKept();
  auto it = memory.find(key);
  if (it != memory.end() && it->second.stamp == stamp) {
    *out = it->second.stats;
    return true;
  }
  // A sidecar's figures are kept in memory too: the next look (every describe has one) then
  // costs the identity alone while the grid keeps it.
  if (kind == GridKind::kGeoTiff && ReadSidecar(folder, stamp, out)) {
    if (memory.size() >= kMemoryKeptMost) memory.erase(memory.begin());
    memory[key] = Kept{stamp, *out};
    return true;
  }
  GridStats s;
  if (!Compute(folder, &s)) return false;
  *out = s;
  // Figures of a grid changed within the file clock's last tick are not kept: a change in the
  // same tick could leave its identity as it is.
  if (!settled) return true;
  // ArcInfo folders are not the library's to write into; their figures stay in memory.
  if (kind != GridKind::kGeoTiff || !WriteSidecar(folder, stamp, s)) {
    memory[key] = Kept{stamp, s};
  }
  *out = s;
  return true;
}

void InvalidateStats(const std::string& folder) {
  // The key is normalized as in GetGridStats, so another spelling such as a trailing slash still
  // finds the entry.
  MemoryKept().erase(NormalFolder(folder));
  ::unlink(JoinPath(folder, kStatsName).c_str());
}

}  // namespace corvane_gridio
