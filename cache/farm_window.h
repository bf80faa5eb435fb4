#pragma once
// The access window the servers of one farm share (internal to cache/). Each server of a farm
// (VTR_FARM_NAME set) keeps the farm's window in one small file under a local root
// (FarmWindowFile), written whole and then moved into place, or in one object of a store root's
// store (FarmWindowKey), put with a condition; it looks at that file or object at every request:
// when another server put a different window there, this one takes it over before it answers,
// dropping its cached layers as a window change does. Outside a farm nothing here reads or
// writes a file or an object.
// Runs under the grid I/O lock, on the request thread.

#include <cstddef>
#include <string>

#include "storage/gio.h"

namespace vantrel {

// How a window is published.
enum class FarmPublish {
  kFirstWins,  // only when the farm has no window yet (I/O mode 1)
  kReplace,    // replaces the farm's window (I/O mode 2)
};

// Result of publishing a window.
enum class FarmPublishResult {
  kPublished,  // the farm's window is now the one given
  kTaken,      // kFirstWins, and another server's window was there first: *winner holds it
  kFailed,     // the file could not be written (logged); the farm's window is unchanged
};

class CFarmWindow {
 public:
  // True when this process serves in a farm (VTR_FARM_NAME is set).
  static bool InFarm();
  // The farm's window as stored under `root`, when the file changed since this process last
  // read or wrote it: true with the window in *window. False when the file did not change,
  // is missing, or does not hold a window (logged once per version of the file).
  static bool ChangedWindow(const std::string& root, CGridWindow* window);
  // Stores `window` as the farm's window under `root`, as `how` says.
  static FarmPublishResult Publish(const std::string& root, const CGridWindow& window,
                                   FarmPublish how, CGridWindow* winner);
  // True when `a` and `b` are the same geometry (rows, columns, box, cell size).
  static bool SameGeometry(const CGridWindow& a, const CGridWindow& b);

  // The window's text, as a file or an object holds it, and back (false for a text that holds
  // no window).
  static std::string Format(const CGridWindow& window);
  static bool Parse(const std::string& text, CGridWindow* window);
  // Most bytes a window's text may take.
  static constexpr std::size_t kMostBytes = 4096;

 private:
  // ChangedWindow and Publish for a store root (farm_window_store.cpp): the window is the
  // object FarmWindowKey() of the root's store.
  static bool ChangedStoreWindow(CGridWindow* window);
  static FarmPublishResult PublishStoreWindow(const CGridWindow& window, FarmPublish how,
                                              CGridWindow* winner);
};

// The key of the farm's window object on a store root's store (the server's own folder below
// the prefix, one object per farm name): PREFIX/.corvane/farm/NAME.window.
std::string FarmWindowKey();

}  // namespace vantrel
