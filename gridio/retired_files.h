#pragma once
// Grid files that a new grid replaced, kept under a hidden name for a moment. Renaming a new
// file over the last name of an old one frees the old file's cached pages inside the rename,
// which for a large grid costs milliseconds; with a second name kept on the old file the rename
// only moves names, and the pages are freed when that name goes, later, when the host has
// nothing waiting (GridIOTidy), or at the next replacement, or when the library exits.
//
// The hidden name is kRetiredTiffName in the grid folder: it holds a backslash, which no
// client's name can, and is a plain file, so it is never a grid nor listed as one; a copy of
// the grid leaves it out, and the next writer of the folder removes one a crash left. Only
// touched under the library's lock.

#include <string>

namespace corvane_gridio {

// Gives the grid file `file` of grid `folder` its hidden second name, replacing a stale one;
// called under the folder's lock just before a new file is renamed over `file`. False when
// there is no file there or it cannot have a second name (the rename then frees it itself).
bool RetireBeforeReplace(const std::string& folder, const std::string& file);
// Takes back the hidden name given by RetireBeforeReplace when the rename did not happen.
void UnretireAfterFailure(const std::string& folder);
// Notes that `folder`'s hidden name is to be removed by ReleaseRetired.
void NoteRetired(const std::string& folder);
// Removes every hidden name noted so far (freeing the files they kept); the number removed.
int ReleaseRetired();

}  // namespace corvane_gridio
