#include "gridio/grid_identity.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace corvane_gridio {
namespace {

constexpr long long kSecondNs = 1000000000LL;
// The finest file clock this reckons with beside whole seconds: times of files on file systems
// that keep less than nanoseconds (tenths of microseconds, say) are settled a microsecond on.
constexpr long long kFineGapNs = 1000;

long long Ns(const timespec& t) { return t.tv_sec * kSecondNs + t.tv_nsec; }

// How far the coarse clock moves at a time (a kernel tick).
long long CoarseResolutionNs() {
  static const long long resolution = [] {
    timespec res{};
    return ::clock_getres(CLOCK_REALTIME_COARSE, &res) == 0 ? Ns(res) : 0LL;
  }();
  return resolution;
}

// File systems (by device) seen stamping a change from the fine clock: a kernel that does so
// stamps every change of a file whose times were looked at since its last change from the fine
// clock, later than those times, so a file of theirs just looked at is settled at once. Only
// touched under the library's lock.
std::vector<long long>& FineClockDevices() {
  static std::vector<long long> devices;
  return devices;
}

bool Settled(const StoredIdentity& id) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  const long long coarse = Ns(now);
  auto& fine = FineClockDevices();
  const bool known_fine = std::find(fine.begin(), fine.end(), id.device) != fine.end();
  // A stamp less than a tick ahead of the coarse clock came from the fine clock (a clock set
  // back would put coarse stamps further ahead, and is not taken for it).
  if (!known_fine && id.ctime_ns > coarse && id.ctime_ns - coarse <= CoarseResolutionNs()) {
    fine.push_back(id.device);
    return true;
  }
  if (known_fine) return true;
  const long long latest = std::max(id.mtime_ns, id.ctime_ns);
  const bool whole_seconds = id.mtime_ns % kSecondNs == 0 && id.ctime_ns % kSecondNs == 0;
  return coarse - latest >= (whole_seconds ? kSecondNs : kFineGapNs);
}

}  // namespace

std::string IdentityFile(const std::string& folder, GridKind kind) {
  if (kind == GridKind::kGeoTiff) return JoinPath(folder, kTiffName);
  const std::string cells = JoinPath(folder, "w001001.adf");
  struct stat st;
  return ::stat(cells.c_str(), &st) == 0 ? cells : JoinPath(folder, kArcHeader);
}

bool ReadGridIdentity(const std::string& folder, StoredIdentity* out, bool* settled) {
  if (folder.empty()) return false;
  // The library's own grids are one look at their GeoTIFF; other kinds are found by name first.
  struct stat st;
  if (::stat(JoinPath(folder, kTiffName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    const GridKind kind = KindOf(folder);
    if (kind == GridKind::kNone || ::stat(IdentityFile(folder, kind).c_str(), &st) != 0) {
      return false;
    }
  }
  out->device = static_cast<long long>(st.st_dev);
  out->inode = static_cast<long long>(st.st_ino);
  out->size = static_cast<long long>(st.st_size);
  out->mtime_ns = Ns(st.st_mtim);
  out->ctime_ns = Ns(st.st_ctim);
  *settled = Settled(*out);
  return true;
}

}  // namespace corvane_gridio
