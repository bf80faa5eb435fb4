#pragma once
// What a layer that replaces its grid has made so far. A replacement starts named (a file
// under a temporary name, perhaps in a folder made for it) or unnamed (O_TMPFILE in the grid
// folder, named under the folder's lock at close), an unnamed one may then be named, and either
// ends once published or dropped. The unnamed file's descriptor stays open for the layer's
// life, so that the /proc path GDAL and the tile editor opened it by stays valid.

#include <string>

namespace corvane_gridio {

class Replacement {
 public:
  enum class Phase {
    kNone,     // nothing pending: the layer writes its grid in place, or was published
    kNamed,    // a new file under a temporary name (the layer's `file`)
    kUnnamed,  // a new file with no name yet (the layer's `file` is its /proc path)
  };
  Replacement() = default;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  Phase phase() const { return m_Phase; }
  bool pending() const { return m_Phase != Phase::kNone; }
  // While pending: the grid's file name it takes.
  const std::string& target() const { return m_Target; }
  // A named replacement whose folder was made for it (removed with it when it is dropped).
  bool made_folder() const { return m_MadeFolder; }

  void StartNamed(std::string target, bool made_folder);
  // Takes `fd`, the unnamed file's descriptor, closed when the layer goes.
  void StartUnnamed(int fd, std::string target);
  // The unnamed file got its temporary name.
  void Named();
  // Published or dropped: nothing pending any more.
  void Finish();

 private:
  Phase m_Phase = Phase::kNone;
  std::string m_Target;
  bool m_MadeFolder = false;
  int m_UnnamedFd = -1;
};

}  // namespace corvane_gridio
