#include "gridio/retired_files.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "gridio/grid_folder.h"
#include "gridio/own_files.h"

namespace corvane_gridio {
namespace {

// Hidden names waiting to be removed. A plain object, not a pointer: it holds only strings, and
// ReleaseRetired runs before the library lets go of anything at exit.
std::vector<std::string>& Pending() {
  static std::vector<std::string> pending;
  return pending;
}

}  // namespace

bool RetireBeforeReplace(const std::string& folder, const std::string& file) {
  const std::string hidden = JoinPath(folder, kRetiredTiffName);
  // One left by a crash, or by a replacement whose release has not come yet (or anything else
  // somebody put under the name).
  ClearOwnName(hidden);
  return ::link(file.c_str(), hidden.c_str()) == 0;
}

void UnretireAfterFailure(const std::string& folder) {
  ::unlink(JoinPath(folder, kRetiredTiffName).c_str());
}

void NoteRetired(const std::string& folder) {
  Pending().push_back(JoinPath(folder, kRetiredTiffName));
}

int ReleaseRetired() {
  std::vector<std::string> pending;
  pending.swap(Pending());
  int released = 0;
  // Without the folder's lock: the name only ever keeps a replaced file, so removing it, even
  // one another writer has just made, never touches a grid; it only moves where that file's
  // pages are freed.
  for (const std::string& hidden : pending) released += ::unlink(hidden.c_str()) == 0 ? 1 : 0;
  return released;
}

}  // namespace corvane_gridio
