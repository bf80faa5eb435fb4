#pragma once
// A grid is a folder. The library's own grids hold one GeoTIFF under a fixed name; ArcInfo
// binary grids hold hdr.adf and are read-only. These helpers look at file names only and never
// open a dataset, so that listing many folders stays cheap.

#include <string>

namespace corvane_gridio {

enum class GridKind { kNone, kGeoTiff, kArcInfo };

extern const char* const kTiffName;   // the GeoTIFF inside a grid folder made by the library
extern const char* const kStatsName;  // the statistics sidecar beside it
extern const char* const kStatsTempName;  // the sidecar while it is written
extern const char* const kArcHeader;  // the header file of an ArcInfo binary grid
// Files a writer keeps in a grid folder for a moment: the journal of an in-place change and a
// whole new GeoTIFF before it takes kTiffName's place. Their names hold a backslash, which no
// client's grid name can (clients' backslashes separate folders), and they are plain files,
// so they are never a grid nor listed as one.
extern const char* const kJournalName;
extern const char* const kNewTiffName;
// A second name of a grid file just replaced, kept until its pages are freed (retired_files.h).
extern const char* const kRetiredTiffName;

// What kind of grid the folder holds (the GeoTIFF wins when both are present).
GridKind KindOf(const std::string& folder);

// folder + "/" + name, without doubling a trailing slash.
std::string JoinPath(const std::string& folder, const std::string& name);

// The folder path in lexical normal form without a trailing slash, for comparing paths.
std::string NormalFolder(const std::string& folder);

// True when `path` names nothing at all (not even a dangling link).
bool PathIsFree(const std::string& path);

// True when the folder that would hold `path` exists (the current folder for a bare name).
bool ParentExists(const std::string& path);

// True when a folder above `path` (its parent, or one further up) is a grid: no grid is made
// there, since a grid's folder is no folder of grids.
bool BelowGrid(const std::string& path);

// Copies a grid folder to `to` (which must be free, its parent existing, no grid above it). On
// failure nothing is left at `to`. The files a writer keeps for a moment are left out, and so
// is a statistics name that holds no regular file.
bool CopyGridFolder(const std::string& from, const std::string& to);

// Removes the files of a grid folder, then the folder when it is left empty (a sub-folder that
// somebody keeps there survives). False, touching nothing, when `folder` holds no grid; else true
// when no grid is left there.
bool DeleteGridFolder(const std::string& folder);

// Moves a grid folder with rename(2); `to` must be free, with no grid above it.
bool RenameGridFolder(const std::string& from, const std::string& to);

// Modification time in nanoseconds and size of a file; false when it cannot be read.
bool FileStamp(const std::string& file, long long* mtime_ns, long long* size);

}  // namespace corvane_gridio
