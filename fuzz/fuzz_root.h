#pragma once
// The temporary root folder that the request fuzzer works in: a few small stored grids of both
// cell types and alignments, a grid in a sub-folder, a plain folder, a plain file, and a grid
// outside the root. A pristine copy is kept beside it, so that the root can be put back after
// inputs that wrote, killed, created or copied grids.

#include <string>

namespace vantrel {
namespace fuzzing {

class CFuzzRoot {
 public:
  // Loads the built raster library and writes the grids; aborts the process when either fails
  // (the fuzzer cannot run without them).
  CFuzzRoot();
  ~CFuzzRoot();
  CFuzzRoot(const CFuzzRoot&) = delete;
  CFuzzRoot& operator=(const CFuzzRoot&) = delete;

  // The root folder (absolute).
  const std::string& Root() const { return m_Root; }
  // Puts the root back to its pristine content.
  void Restore();
  // True while nothing in the folder beside the root has changed since construction (names,
  // sizes and modification times).
  bool OutsideIntact() const;

 private:
  std::string m_Base;      // temporary folder holding root, pristine and outside
  std::string m_Root;      // base/root
  std::string m_Pristine;  // base/pristine
  std::string m_OutsideStamp;  // OutsideStamp() once the grids are written

  std::string OutsideStamp() const;
};

}  // namespace fuzzing
}  // namespace vantrel
