#include "gridio/grid_identity.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>

#include <algorithm>
#include <iterator>
#include <vector>

namespace corvane_gridio {
namespace {

constexpr long long kSecondNs = 1000000000LL;
// The finest file clock this reckons with beside whole seconds: times of files on file systems
// that keep less than nanoseconds (tenths of microseconds, say) are settled a microsecond on.
constexpr long long kFineGapNs = 1000;

long long Ns(const timespec& t) { return t.tv_sec * kSecondNs + t.tv_nsec; }

// File systems that stamp a change of a file whose times were looked at from the fine clock
// (kernels since 6.13). Others get the coarse clock or the latest fine stamp the kernel gave
// any file, which may lie ahead of the coarse clock too, so a stamp ahead of it proves nothing
// there. (ext2 and ext3 mounted by their own drivers share ext4's number; the ext4 driver
// mounts them by default.)
constexpr long long kFineStampingTypes[] = {
    0xEF53,      // ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
};

// What is known of each file system (by device): whether it may stamp from the fine clock
// (by its type), and whether it was seen doing so. Only touched under the library's lock.
struct DeviceClock {
  long long device = 0;
  bool may_stamp_fine = false, seen_fine = false;
};

DeviceClock& DeviceClockOf(long long device, const std::string& file) {
  static std::vector<DeviceClock> devices;
  for (DeviceClock& d : devices) {
    if (d.device == device) return d;
  }
  struct statfs fs;
  DeviceClock d;
  d.device = device;
  d.may_stamp_fine = ::statfs(file.c_str(), &fs) == 0 &&
                     std::find(std::begin(kFineStampingTypes), std::end(kFineStampingTypes),
                               static_cast<long long>(fs.f_type)) != std::end(kFineStampingTypes);
  devices.push_back(d);
  return devices.back();
}

ClockReading ReadClocks() {
  timespec coarse{}, fine{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
  ::clock_gettime(CLOCK_REALTIME, &fine);
  return {Ns(coarse), Ns(fine)};
}

timespec Timespec(long long ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / kSecondNs);
  t.tv_nsec = static_cast<long>(ns % kSecondNs);
  return t;
}

}  // namespace

bool SettledAt(const StoredIdentity& id, const ClockReading& clocks, bool may_stamp_fine,
               bool* fine_device) {
  const bool whole_seconds = id.mtime_ns % kSecondNs == 0 && id.ctime_ns % kSecondNs == 0;
  // Rule 2: a kernel-stamped change moves one of two times that differ, on a file system that
  // keeps finer times than seconds (both show it).
  if (id.mtime_ns != id.ctime_ns && id.mtime_ns % kSecondNs != 0 && id.ctime_ns % kSecondNs != 0) {
    return true;
  }
  // Rule 4: a stamp later than the coarse clock came from a finer one; one later than the fine
  // clock came from before the clock was set back, and tells nothing.
  if (!*fine_device && may_stamp_fine && id.ctime_ns > clocks.coarse_ns &&
      id.ctime_ns <= clocks.fine_ns) {
    *fine_device = true;
  }
  if (*fine_device) return true;
  const long long latest = std::max(id.mtime_ns, id.ctime_ns);
  return clocks.coarse_ns - latest >= (whole_seconds ? kSecondNs : kFineGapNs);
}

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
  const ClockReading clocks = ReadClocks();
  DeviceClock& clock = DeviceClockOf(out->device, JoinPath(folder, "."));
  *settled = SettledAt(*out, clocks, clock.may_stamp_fine, &clock.seen_fine);
  return true;
}

long long MtimeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? Ns(st.st_mtim) : 0;
}

long long MtimeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? Ns(st.st_mtim) : 0;
}

long long StampChange(int fd, long long after_ns) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long wanted = std::max(Ns(now), after_ns + 1);
  // The file system may cut the time to its granularity: then the next whole second, or the
  // one after it (a two-second clock), is the first time it keeps that is later.
  const long long next_second = (wanted / kSecondNs + 1) * kSecondNs;
  for (const long long stamp : {wanted, next_second, next_second + kSecondNs}) {
    const timespec times[2] = {{0, UTIME_OMIT}, Timespec(stamp)};
    if (::futimens(fd, times) != 0) return 0;  // nothing was set: the kernel's stamp stays
    const long long kept = MtimeOf(fd);
    if (kept > after_ns) return kept;
  }
  // None is kept later than before: the kernel's own stamp is put back.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ::futimens(fd, times);
  return 0;
}

}  // namespace corvane_gridio
