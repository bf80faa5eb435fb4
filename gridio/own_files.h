#pragma once
// The library's own files in a grid folder (the journal, the statistics and their temporary
// name, the new and the replaced GeoTIFF) are opened as its own: never through a link, never
// waiting on a FIFO or a device, and only when they are regular files. Whoever can write into
// the root could plant something else under those names (a link to another grid's file, a hard
// link, a FIFO, a folder); it is then taken for absent when read, and removed before the file is
// made anew, so that no request of the library reads from or writes to another file.

#include <string>

namespace corvane_gridio {

// The regular file `path`, open for reading (O_NOFOLLOW, O_NONBLOCK, then an fstat check); -1
// when there is none or something else has the name.
int OpenOwnForReading(const std::string& path);

// A new, empty regular file at `path`, open with `access` (O_WRONLY or O_RDWR): whatever had
// the name is removed first (ClearOwnName), and the file is made with O_EXCL, so it is never
// one that existed before. -1 when it cannot be made.
int CreateOwn(const std::string& path, int access);

// Removes whatever has the name `path` (a file, a link, a FIFO, a folder with its content),
// but never a folder that holds a grid somewhere below it. True when the name is free after.
bool ClearOwnName(const std::string& path);

// True when `name` is one of the library's own file names other than the grid's GeoTIFF and
// its statistics: files a writer keeps for a moment, never part of a copy.
bool IsPassingName(const std::string& name);

}  // namespace corvane_gridio
