#pragma once
// The cells of a large hollow block read from the stored grid band by band while the answer is
// sent: each band is read, with its missing cells given the request's value, just before it
// leaves, so it is still in the processor's cache when the socket copies it. Every band is read
// before the connection waits for the peer (FinishBeforeWaiting), that is before any other
// request is served: the answer holds the stored cells of one moment, as a block read all at
// once would.

#include <cstdint>
#include <memory>

#include "memgrid/block_rows.h"
#include "protocol/cells.h"

namespace vantrel {

class CVtrPk_BlockOp;

// Rows of a block read per band while it is sent: about this many bytes, never fewer (so that
// each band is read straight from the tiles).
constexpr int64_t kFileBandBytes = 256 * 1024;

// Answers `packet` (whose arrays SizeBlockArrays sized, and whose block shares every column of
// the layer, in the layer's own type `cell_type`) with its cells lent from an array filled band
// by band from the open read-only layer `handle`, which it then owns (closed once the last band
// is read, or with the answer; also when this throws). The first band is read here: false when
// that read fails (the handle is then closed, and the packet's cells are gone). Later bands that
// cannot be read make the fill fail, which ends the answer short.
bool LendFileBands(int handle, int32_t cell_type, const CBlockSpan& span, CVtrPk_BlockOp* packet);

}  // namespace vantrel
