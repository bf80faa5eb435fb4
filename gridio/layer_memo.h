#pragma once
// What a writable layer of the library's own GeoTIFF knows of its grid (size, georeferencing,
// cell type, nodata, tile shape), kept when it closes for the next writable open of the same
// grid, so that open needs no GDAL dataset: the tile editor does all its reads and writes.
//
// A kept description serves only while the file's header, directory and every value the
// directory points to (but the tile arrays, which writes switch) hold the very bytes they held
// when it was kept, and the folder's times are unchanged (a sidecar GDAL would read changes
// them). Those bytes are all the description comes from, so a write that moved tiles keeps it
// valid and any other change of the file (a replacement, a GDAL update, another writer's new
// georeferencing) makes it unusable. Only files whose layout is fully known are described.

#include <string>

#include "gridio/layer.h"

namespace corvane_gridio {

// Keeps the description of `layer`, a writable layer with a tile editor whose changes were
// just committed, replacing any kept for its folder. Keeps nothing (and forgets the old one)
// when the file's directory cannot be read.
void KeepDescription(const Layer& layer);

// Fills the description fields of `layer` (its folder and file set, the folder locked) from
// the one kept for its folder when that still describes the file; true when it did.
bool RecallDescription(Layer* layer);

// Forgets the description kept for `folder`.
void ForgetDescription(const std::string& folder);

// Forgets every kept description (library exit).
void ForgetAllDescriptions();

}  // namespace corvane_gridio
