#pragma once
// Read-only layers kept open after their handle is closed, for the next read-only open of the
// same grid: the dataset and its TIFF directory stay with it (the blocks GDAL cached for it are
// let go), so a grid read by one request after another is not opened and parsed anew each time. A kept layer
// is used again only while its file is provably unchanged: the same device and inode (a file
// renamed over it differs), size, modification and change times in nanoseconds, and the same
// modification time of the grid folder (which moves whenever a file inside it is created,
// renamed or removed, such as a journal or a replacement being written). A layer opened within
// a moment of its file's or folder's last change is not kept: the file clock is coarse, and a
// change in the same tick could leave every figure as it was.

#include <memory>
#include <optional>
#include <string>

#include "gridio/layer.h"

namespace corvane_gridio {

// What `layer`'s file and folder look like now, when settled enough to show a later change
// (see Layer::RecordIdentity); none otherwise, or when either cannot be looked at.
std::optional<FileIdentity> SettledIdentity(const Layer& layer);

// Takes `layer` (just closed by its handle) into the kept set when it may be used again: read
// only, never written, a GeoTIFF whose identity was recorded. Otherwise closes it. The oldest
// kept layers beyond a few are closed.
void KeepOrClose(std::unique_ptr<Layer> layer);

// The kept layer of `folder` when its file is unchanged since it was opened, taken out of the
// set; null otherwise (a stale one is closed), with `*timed_out` set when another process held
// the folder beyond the lock timeout.
std::unique_ptr<Layer> TakeKeptLayer(const std::string& folder, bool* timed_out);

// Closes the kept layers of `folder` (before it is written, replaced or removed), or all.
void DropKeptLayers(const std::string& folder);
void DropAllKeptLayers();

}  // namespace corvane_gridio
