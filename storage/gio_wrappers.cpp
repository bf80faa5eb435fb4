// The facade's wrappers of the raster library's entry points. Each answers kUnboundEntryPoint
// when its entry point is not bound; those that take a path refuse a path that ConfineGrid (or,
// for replacements, stamps and holds, ConfineFolder) refuses before anything reaches the
// library, and hand the library the path the confinement gives (replacements, stamps and holds
// under a local root: the path as given).
#include "storage/gio.h"
#include "storage/gio_state.h"

namespace vantrel {
namespace {

// The bound entry point `member` of the table, or null.
template <class Fn>
Fn Bound(Fn CGridIOTable::*member) {
  // The library stays in the state after GridIOSetup refused, so a bound entry point does not mean
  // that the library is ready. Nothing here takes lock "A": the caller must hold it, or the table
  // could go away between this look-up and the call.
  const CGridIOTable* table = GIOTable();
  return table ? table->*member : nullptr;
}

// The path handed to the library by a wrapper that confines `path` as a folder and, under a
// local root, gives it on as it stands: under a store root its normalised text, so that every
// spelling of a grid names one key. False when the path is refused.
bool HandedPath(const std::string& path, std::string* handed) {
  std::string normal;
  // Example for a store root: "/vsis3/b/p/x/../y" and "/vsis3/b/p/y" are both handed on as
  // "/vsis3/b/p/y". Under a local root the text in `normal` is dropped and serves only as proof
  // that the path was accepted. On a refusal `*handed` stays as it was.
  if (!CGIO::ConfineFolder(path, &normal)) return false;
  *handed = CGIO::Root().IsStore() ? std::move(normal) : path;
  return true;
}

// The library's integer for a mode or an I/O type.
template <class Flag>
int Wire(Flag flag) {
  // The enumerator's value goes to the library unchanged, so renumbering CGridAccess or CLayerIo
  // changes what the library is asked to do.
  return static_cast<int>(flag);
}

}  // namespace

// Forwards the call only: the ready flag, the reason text and the missing values in CGIOState are
// left for the caller to set from the result.
int CGIO::GridIOSetup() {
  auto fn = Bound(&CGridIOTable::GridIOSetup);
  return fn ? fn() : kUnboundEntryPoint;
}

// The binding survives this call: `library` and `loaded` in CGIOState are not touched, so the
// entry points can still be looked up afterwards.
int CGIO::GridIOExit() {
  auto fn = Bound(&CGridIOTable::GridIOExit);
  return fn ? fn() : kUnboundEntryPoint;
}

int CGIO::GridIOTidy() {
  auto fn = Bound(&CGridIOTable::GridIOTidy);
  return fn ? fn() : kUnboundEntryPoint;
}

int CGIO::GetMissingFloat(float* value) {
  // When the entry point is not bound `*value` is not written, so the result must be checked
  // before the value is used.
  auto fn = Bound(&CGridIOTable::GetMissingFloat);
  return fn ? fn(value) : kUnboundEntryPoint;
}

int CGIO::GridExists(const std::string& path) {
  std::string real;
  // A refused path answers 0, the same as "no grid", rather than kPathNotAllowed. The local root's
  // own check of sub-folders calls the table's GridExists directly; going through this wrapper
  // would start another confinement for every sub-folder it looks at.
  if (!ConfineGrid(path, &real)) return 0;
  auto fn = Bound(&CGridIOTable::GridExists);
  return fn ? fn(real.c_str()) : kUnboundEntryPoint;
}

int CGIO::GridCopy(const std::string& from, const std::string& to) {
  std::string real_from, real_to;
  // Both paths must pass before the library sees either, and the answer does not tell which one
  // was refused. A destination folder that does not exist yet gets through the local root's look
  // at its contents, which takes ENOENT as holding nothing.
  if (!ConfineGrid(from, &real_from) || !ConfineGrid(to, &real_to)) return kPathNotAllowed;
  auto fn = Bound(&CGridIOTable::GridCopy);
  return fn ? fn(real_from.c_str(), real_to.c_str()) : kUnboundEntryPoint;
}

int CGIO::GridRename(const std::string& from, const std::string& to) {
  std::string real_from, real_to;
  // The source is held to the grid rules too, so the root itself cannot be renamed.
  if (!ConfineGrid(from, &real_from) || !ConfineGrid(to, &real_to)) return kPathNotAllowed;
  auto fn = Bound(&CGridIOTable::GridRename);
  return fn ? fn(real_from.c_str(), real_to.c_str()) : kUnboundEntryPoint;
}

int CGIO::DescribeGridDbl(const std::string& path, double* cell_size, int* rows, int* cols,
                          double* box, double* stats, int* cell_type, int* class_count,
                          int* record_length) {
  std::string real;
  // On a refusal, or with nothing bound, none of the output arguments is written.
  if (!ConfineGrid(path, &real)) return kPathNotAllowed;
  auto fn = Bound(&CGridIOTable::DescribeGridDbl);
  return fn ? fn(real.c_str(), cell_size, rows, cols, box, stats, cell_type, class_count,
                 record_length)
            : kUnboundEntryPoint;
}

int CGIO::CellLayerCreate(const std::string& path, CGridAccess access, CLayerIo io, int cell_type,
                          double cell_size, const double* box) {
  std::string real;
  // A store root does not notice grids lying below `path` here; a caller that must not create a
  // folder of grids asks HoldsGrids first.
  if (!ConfineGrid(path, &real)) return kPathNotAllowed;
  auto fn = Bound(&CGridIOTable::CellLayerCreate);
  return fn ? fn(real.c_str(), Wire(access), Wire(io), cell_type, cell_size, box)
            : kUnboundEntryPoint;
}

int CGIO::CellLayerReplace(const std::string& path, CGridAccess access, CLayerIo io, int cell_type,
                           double cell_size, const double* box) {
  std::string handed;
  // This asks only whether the path lies inside the root, not whether it could be a grid, which is
  // the question CellLayerCreate puts through ConfineGrid.
  if (!HandedPath(path, &handed)) return kPathNotAllowed;
  auto fn = Bound(&CGridIOTable::CellLayerReplace);
  return fn ? fn(handed.c_str(), Wire(access), Wire(io), cell_type, cell_size, box)
            : kUnboundEntryPoint;
}

int CGIO::CellLayerReplaceUnnamed(const std::string& path, CGridAccess access, CLayerIo io,
                                  int cell_type, double cell_size, const double* box) {
  std::string handed;
  if (!HandedPath(path, &handed)) return kPathNotAllowed;
  auto fn = Bound(&CGridIOTable::CellLayerReplaceUnnamed);
  return fn ? fn(handed.c_str(), Wire(access), Wire(io), cell_type, cell_size, box)
            : kUnboundEntryPoint;
}

int CGIO::CellLyrWindowIsGrid(int handle) {
  auto fn = Bound(&CGridIOTable::CellLyrWindowIsGrid);
  return fn ? fn(handle) : kUnboundEntryPoint;
}

// A handle needs no confinement: the path was checked when the layer was opened.
int CGIO::CellLyrDiscard(int handle) {
  auto fn = Bound(&CGridIOTable::CellLyrDiscard);
  return fn ? fn(handle) : kUnboundEntryPoint;
}

int CGIO::CellLyrBlockSize(int handle, int* block_x, int* block_y) {
  auto fn = Bound(&CGridIOTable::CellLyrBlockSize);
  return fn ? fn(handle, block_x, block_y) : kUnboundEntryPoint;
}

int CGIO::GridStamp(const std::string& path, long long* stamp) {
  std::string handed;
  // GridStamp, GridIdentity and GridHold prepare the path just as the replacements do, so all of
  // them name a grid to the library by the same text.
  if (!HandedPath(path, &handed)) return kPathNotAllowed;
  auto fn = Bound(&CGridIOTable::GridStamp);
  return fn ? fn(handed.c_str(), stamp) : kUnboundEntryPoint;
}

int CGIO::GridIdentity(const std::string& path, long long* identity) {
  std::string handed;
  if (!HandedPath(path, &handed)) return kPathNotAllowed;
  auto fn = Bound(&CGridIOTable::GridIdentity);
  return fn ? fn(handed.c_str(), identity) : kUnboundEntryPoint;
}

int CGIO::GridHold(const std::string& path) {
  std::string handed;
  if (!HandedPath(path, &handed)) return kPathNotAllowed;
  auto fn = Bound(&CGridIOTable::GridHold);
  return fn ? fn(handed.c_str()) : kUnboundEntryPoint;
}

// Works from the hold's number alone, so a hold can still be released after the confinement root
// has changed.
int CGIO::GridHoldRelease(int hold) {
  auto fn = Bound(&CGridIOTable::GridHoldRelease);
  return fn ? fn(hold) : kUnboundEntryPoint;
}

int CGIO::CellLayerOpen(const std::string& path, CGridAccess access, CLayerIo io, int* cell_type,
                        double* cell_size) {
  std::string real;
  if (!ConfineGrid(path, &real)) return kPathNotAllowed;
  auto fn = Bound(&CGridIOTable::CellLayerOpen);
  return fn ? fn(real.c_str(), Wire(access), Wire(io), cell_type, cell_size) : kUnboundEntryPoint;
}

int CGIO::OpenExistingGrid(const std::string& path, CGridAccess access, CLayerIo io, int* cell_type,
                           double* cell_size) {
  // One request asks both questions of one path: it is resolved and checked once.
  std::string real;
  // A refused path looks like a missing grid to the caller, whereas CellLayerOpen answers
  // kPathNotAllowed.
  if (!ConfineGrid(path, &real)) return kNoGridThere;
  auto exists = Bound(&CGridIOTable::GridExists);
  auto open = Bound(&CGridIOTable::CellLayerOpen);
  // Both entry points are required before the open, because a failed open calls `exists` without a
  // further check.
  if (exists == nullptr || open == nullptr) return kUnboundEntryPoint;
  // An open succeeds only where the library finds a grid, so the existence test is needed only
  // to tell why an open failed.
  const int handle = open(real.c_str(), Wire(access), Wire(io), cell_type, cell_size);
  // A handle of 3 is returned at once. With -1 from the open, an existence answer of 0 gives
  // kNoGridThere; any other answer returns the -1, so the library's own error code reaches the
  // caller.
  if (handle < 0 && exists(real.c_str()) == 0) return kNoGridThere;
  return handle;
}

int CGIO::CellLyrClose(int handle) {
  auto fn = Bound(&CGridIOTable::CellLyrClose);
  return fn ? fn(handle) : kUnboundEntryPoint;
}

int CGIO::CellLyrDelete(const std::string& path) {
  std::string real;
  // Deletion goes by path, not by handle, so it needs the full grid check: the root is refused
  // and, under a local root, so is a folder holding grids.
  if (!ConfineGrid(path, &real)) return kPathNotAllowed;
  auto fn = Bound(&CGridIOTable::CellLyrDelete);
  return fn ? fn(real.c_str()) : kUnboundEntryPoint;
}

int CGIO::AccessWindowSet(const double* box, double cell_size, double* out_box) {
  // Only the library's window changes here; `access_window` and `root_folder` in CGIOState are not
  // updated by this call.
  auto fn = Bound(&CGridIOTable::AccessWindowSet);
  return fn ? fn(box, cell_size, out_box) : kUnboundEntryPoint;
}

int CGIO::WindowRows() {
  // The result may be kUnboundEntryPoint instead of a count, so test it before sizing a buffer
  // with it.
  auto fn = Bound(&CGridIOTable::WindowRows);
  return fn ? fn() : kUnboundEntryPoint;
}

int CGIO::WindowCols() {
  auto fn = Bound(&CGridIOTable::WindowCols);
  return fn ? fn() : kUnboundEntryPoint;
}

int CGIO::GetWindowRowInt(int handle, int row, int* buffer) {
  // No buffer length is passed, so nothing here can check that the row fits; the caller must
  // provide the room.
  auto fn = Bound(&CGridIOTable::GetWindowRowInt);
  return fn ? fn(handle, row, buffer) : kUnboundEntryPoint;
}

int CGIO::GetWindowRowFloat(int handle, int row, float* buffer) {
  auto fn = Bound(&CGridIOTable::GetWindowRowFloat);
  return fn ? fn(handle, row, buffer) : kUnboundEntryPoint;
}

int CGIO::PutWindowRow(int handle, int row, const void* buffer) {
  // The buffer is untyped and the call does not say what its cells are.
  auto fn = Bound(&CGridIOTable::PutWindowRow);
  return fn ? fn(handle, row, buffer) : kUnboundEntryPoint;
}

int CGIO::PutWindowRectangle(int handle, int first_row, int first_col, int row_count, int col_count,
                             CConstCellPtr buffer) {
  auto fn = Bound(&CGridIOTable::PutWindowRectangle);
  return fn ? fn(handle, first_row, first_col, row_count, col_count, Address(buffer))
            : kUnboundEntryPoint;
}

int CGIO::PutWindowRectangleStride(int handle, int first_row, int first_col, int row_count,
                                   int col_count, int row_stride, CConstCellPtr buffer) {
  auto fn = Bound(&CGridIOTable::PutWindowRectangleStride);
  // Six int arguments stand in a row, so the compiler cannot catch two of them swapped; keep the
  // order the table's entry expects.
  return fn ? fn(handle, first_row, first_col, row_count, col_count, row_stride, Address(buffer))
            : kUnboundEntryPoint;
}

int CGIO::GetWindowRectangleInt(int handle, int first_row, int first_col, int row_count,
                                int col_count, int* buffer) {
  auto fn = Bound(&CGridIOTable::GetWindowRectangleInt);
  return fn ? fn(handle, first_row, first_col, row_count, col_count, buffer) : kUnboundEntryPoint;
}

int CGIO::GetWindowRectangleFloat(int handle, int first_row, int first_col, int row_count,
                                  int col_count, float* buffer) {
  auto fn = Bound(&CGridIOTable::GetWindowRectangleFloat);
  return fn ? fn(handle, first_row, first_col, row_count, col_count, buffer) : kUnboundEntryPoint;
}

int CGIO::GetWindowRectangleIntAs(int handle, int first_row, int first_col, int row_count,
                                  int col_count, int missing, int* buffer) {
  // The caller chooses `missing` for this one call; the missing values kept in CGIOState are not
  // consulted.
  auto fn = Bound(&CGridIOTable::GetWindowRectangleIntAs);
  return fn ? fn(handle, first_row, first_col, row_count, col_count, missing, buffer)
            : kUnboundEntryPoint;
}

int CGIO::GetWindowRectangleFloatAs(int handle, int first_row, int first_col, int row_count,
                                    int col_count, float missing, float* buffer) {
  auto fn = Bound(&CGridIOTable::GetWindowRectangleFloatAs);
  return fn ? fn(handle, first_row, first_col, row_count, col_count, missing, buffer)
            : kUnboundEntryPoint;
}

}  // namespace vantrel
