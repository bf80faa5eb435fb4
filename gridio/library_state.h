#pragma once
// What every entry point shares: the library lock and GDAL's one-time set-up.

#include <mutex>

namespace corvane_gridio {

// Serialises the entry points; re-entrant so that one entry point may call another.
std::recursive_mutex& LibraryLock();

// Registers the drivers and sets GDAL's cache, error handler and options once per process.
void EnsureSetup();

}  // namespace corvane_gridio

// Takes the library lock for the rest of the scope and makes sure GDAL is set up.
#define GRIDIO_ENTER()                                                      \
  std::lock_guard<std::recursive_mutex> gridio_guard_(                      \
      ::corvane_gridio::LibraryLock());                                     \
  ::corvane_gridio::EnsureSetup()
