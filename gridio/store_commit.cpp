#include "gridio/store_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "gridio/grid_folder.h"
#include "gridio/gridio.h"
#include "gridio/store_pack.h"
#include "gridio/tiff_layout.h"
#include "gridio/tile_edit.h"

namespace corvane_gridio {
namespace {

using vantrel::objstore::PutCondition;

constexpr int kCommitTries = 8;

int PackLimit() {
  const char* text = std::getenv("VTR_STORE_PACK_LIMIT");
  char* end = nullptr;
  const long v = text != nullptr ? std::strtol(text, &end, 10) : 0;
  return end != nullptr && end != text && *end == '\0' && v > 0 ? static_cast<int>(v) : 1024;
}

// The pointer of a new version holding `layer`'s file: its geometry, and the tile shape of the
// file itself.
bool DescribeFile(const Layer& layer, const std::string& file, StorePointer* p) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  TiffLayout l;
  const bool read = ReadTiffLayout(fd, &l);
  ::close(fd);
  const GridShape& shape = layer.shape();
  if (!read || !CellsAreRaw(l, shape.cell_type())) return false;
  p->cell_type = shape.cell_type();
  p->cols = shape.width();
  p->rows = shape.height();
  for (int i = 0; i < 6; ++i) p->geo[i] = shape.geo()[i];
  p->tile_width = l.tile_width;
  p->tile_height = l.tile_height;
  return true;
}

// Uploads `file` as a new base object; its key, or empty.
std::string UploadBase(const StoreGrid& grid, const std::string& file) {
  const std::string key = grid.ObjectKey(NewObjectId() + ".tif");
  return grid.store->PutFile(key, file).ok() ? key : std::string();
}

// A held editor (TileEditor::OpenHeld) over version `p`: over the nearest cached version it
// grew from, with the newer packs' tiles held, so that no copy of the grid is made; `*file`
// is the cached file it reads.
std::unique_ptr<TileEditor> HeldOver(const StoreGrid& grid, const StorePointer& p,
                                     std::string* file) {
  std::string folder;
  std::size_t have = 0;
  if (!NearestCachedVersion(grid, p, &folder, &have)) {
    if (!VersionFolder(grid, p, &folder)) return nullptr;
    have = p.packs.size();
  }
  *file = JoinPath(folder, kTiffName);
  std::unique_ptr<TileEditor> held =
      TileEditor::OpenHeld(*file, p.cell_type, MissingBits(p.cell_type));
  if (!held || !HoldPacks(grid, p, have, held.get())) return nullptr;
  return held;
}

// Makes the version after `p` with the changed tiles `held` holds: a pack of those tiles laid
// over it, or the whole grid as a new base (which drops the packs, and is kept in the cache as
// the new version, `*whole_file`) once the packs would hold as many bytes as the grid, or be
// more than VTR_STORE_PACK_LIMIT, or the new one alone covers half the grid. Folding when the
// packs have grown to the grid's size keeps the cost of folding, spread over the writes that
// led to it, in proportion to what they wrote and not to the grid. Uploads the new object;
// false when that fails.
bool NextVersion(const StoreGrid& grid, TileEditor* held, const std::string& scratch,
                 StorePointer* p, std::string* whole_file) {
  std::size_t changed = 0;
  held->EachChanged([&](int, const char*) { return ++changed, true; });
  const std::size_t all = static_cast<std::size_t>(p->TilesAcross()) * p->TilesDown();
  std::size_t packed = changed;
  for (const StorePack& pack : p->packs) packed += pack.tiles.size();
  if (static_cast<int>(p->packs.size()) + 1 > PackLimit() || changed * 2 >= all ||
      packed >= all) {
    const std::string file = scratch + "/whole.tif";
    ::unlink(file.c_str());
    if (!MakeVersionFile(grid, *p, file) || !ApplyHeld(held, *p, file)) return false;
    p->base = UploadBase(grid, file);
    p->packs.clear();
    *whole_file = file;
    return !p->base.empty();
  }
  StorePack pack;
  std::string bytes;
  if (!BuildPack(held, *p, &bytes, &pack)) return false;
  pack.key = grid.ObjectKey(NewObjectId() + ".pack");
  if (!grid.store->Put(pack.key, bytes.data(), bytes.size(), PutCondition::kAlways, "").ok()) {
    return false;
  }
  KeepObject(grid, pack.key, bytes);  // this server's next opens need not fetch it
  p->packs.push_back(std::move(pack));
  return true;
}

bool SameShape(const StorePointer& a, const StorePointer& b) {
  return a.cols == b.cols && a.rows == b.rows && a.cell_type == b.cell_type &&
         a.tile_width == b.tile_width && a.tile_height == b.tile_height;
}

bool CommitBlocks(Layer* layer, StoreSession* s) {
  TileEditor* held = layer->editor();
  if (held == nullptr || !held->Changed()) return true;
  const std::vector<CellRect>& rects = held->write_log();
  std::unique_ptr<TileEditor> merged;
  StoreHead head = s->head;
  for (int attempt = 0; attempt < kCommitTries; ++attempt) {
    StorePointer next = head.pointer;
    next.id = NewObjectId();
    next.parent = head.pointer.id;
    std::string whole_file;
    if (!NextVersion(s->grid, held, s->folders.front(), &next, &whole_file)) {
      return false;
    }
    const CommitResult commit = CommitVersion(s->grid, head, &next);
    if (commit == CommitResult::kDone) {
      if (!whole_file.empty()) AdoptVersion(s->grid, next, whole_file);
      return true;
    }
    if (commit != CommitResult::kLost) return false;
    // Another writer committed first: this layer's rectangles go onto its version.
    head = ReadHead(s->grid);
    if (!head.live() || !SameShape(head.pointer, next)) return false;
    std::string file;
    std::unique_ptr<TileEditor> onto = HeldOver(s->grid, head.pointer, &file);
    if (!onto || !CopyRects(held, onto.get(), rects)) return false;
    merged = std::move(onto);
    held = merged.get();
  }
  return false;
}

bool CommitWhole(Layer* layer, StoreSession* s) {
  StorePointer next;
  if (!DescribeFile(*layer, layer->file(), &next)) return false;
  next.id = NewObjectId();
  next.parent = s->head.live() ? s->head.pointer.id : std::string();
  next.base = UploadBase(s->grid, layer->file());
  if (next.base.empty() || CommitVersion(s->grid, s->head, &next) != CommitResult::kDone) {
    return false;
  }
  AdoptVersion(s->grid, next, layer->file());
  return true;
}

// A layer made on a local file, now standing for the session's store grid.
std::unique_ptr<Layer> Attach(std::unique_ptr<Layer> layer,
                              std::shared_ptr<StoreSession> session) {
  if (!layer) return nullptr;
  layer->MovedTo(session->grid.Path());
  layer->ForgetIdentity();  // never kept open past its handle: the next open resolves again
  if (layer->editor() != nullptr && session->kind == StoreSession::Kind::kBlock) {
    layer->editor()->KeepWriteLog();
  }
  layer->AttachStore(std::move(session));
  return layer;
}

bool WritableHead(const StoreHead& head) { return head.state != StoreHead::State::kError; }

}  // namespace

StoreSession::~StoreSession() {
  for (const std::string& folder : folders) RemoveFolder(folder);
}

namespace {

// A block writer of the version `s->head` names: a reader of its cached copy whose writes are
// held in memory (TileEditor::OpenHeld) until the close commits them as a pack. Nothing copies
// the grid, so a small write costs the same in a large grid as in a small one.
std::unique_ptr<Layer> OpenBlockWriter(std::shared_ptr<StoreSession> s) {
  std::string file, scratch;
  std::unique_ptr<TileEditor> held = HeldOver(s->grid, s->head.pointer, &file);
  if (!held || !PrivateFolder(&scratch)) return nullptr;  // the library's own layout only
  s->folders.push_back(scratch);
  s->kind = StoreSession::Kind::kBlock;
  std::unique_ptr<Layer> layer =
      OpenLayer(file.substr(0, file.rfind('/')), Layer::Access::kRead);
  if (!layer || layer->file() != file) return nullptr;
  layer->HoldEditor(std::move(held), Layer::Access::kWrite);
  return Attach(std::move(layer), std::move(s));
}

// A reader of version `s->head`. When a version it grew from is cached and the packs since hold
// few tiles (an eighth of the grid's at most), it reads that version with those tiles held in
// memory, which costs their fetch rather than a copy of the grid; otherwise the version itself
// is made in the cache (once) and read as a local grid.
std::unique_ptr<Layer> OpenReader(std::shared_ptr<StoreSession> s) {
  const StorePointer& p = s->head.pointer;
  std::string folder;
  std::size_t have = 0;
  if (NearestCachedVersion(s->grid, p, &folder, &have) && have < p.packs.size()) {
    std::set<int> newer;
    for (std::size_t k = have; k < p.packs.size(); ++k) {
      for (const auto& tile : p.packs[k].tiles) newer.insert(tile.first);
    }
    const std::size_t all = static_cast<std::size_t>(p.TilesAcross()) * p.TilesDown();
    if (newer.size() * 8 <= all) {
      std::unique_ptr<Layer> layer = OpenLayer(folder, Layer::Access::kRead);
      std::unique_ptr<TileEditor> held =
          layer ? TileEditor::OpenHeld(layer->file(), p.cell_type, MissingBits(p.cell_type))
                : nullptr;
      if (held && HoldPacks(s->grid, p, have, held.get())) {
        layer->HoldEditor(std::move(held), Layer::Access::kRead);
        return Attach(std::move(layer), std::move(s));
      }
    }
  }
  if (!VersionFolder(s->grid, p, &folder)) return nullptr;
  return Attach(OpenLayer(folder, Layer::Access::kRead), std::move(s));
}

}  // namespace

std::unique_ptr<Layer> OpenStoreLayer(const std::string& path, bool writable) {
  auto s = std::make_shared<StoreSession>();
  if (!ResolveStoreGrid(path, &s->grid)) return nullptr;
  s->head = ReadHead(s->grid);
  if (!s->head.live()) return nullptr;
  return writable ? OpenBlockWriter(std::move(s)) : OpenReader(std::move(s));
}

std::unique_ptr<Layer> CreateStoreLayer(const std::string& path, int cell_type, double cell_size,
                                        const double* box, int block_x, int block_y) {
  auto s = std::make_shared<StoreSession>();
  if (!ResolveStoreGrid(path, &s->grid)) return nullptr;
  const StoreHead was = ReadHead(s->grid);
  if (was.live() || !WritableHead(was) || StoreBelowGrid(s->grid)) return nullptr;
  std::string folder;
  if (!PrivateFolder(&folder)) return nullptr;
  s->folders.push_back(folder);
  std::unique_ptr<Layer> layer =
      CreateLayer(JoinPath(folder, "grid"), cell_type, cell_size, box, block_x, block_y);
  if (!layer || layer->editor() == nullptr) return nullptr;
  // The empty grid is there at once, made only when no grid has the name.
  StorePointer p;
  if (!DescribeFile(*layer, layer->file(), &p)) return nullptr;
  p.id = NewObjectId();
  p.base = UploadBase(s->grid, layer->file());
  if (p.base.empty()) return nullptr;
  if (CommitVersion(s->grid, was, &p) != CommitResult::kDone) return nullptr;
  const std::string file = layer->file();
  layer.reset();
  AdoptVersion(s->grid, p, file);
  s->head.state = StoreHead::State::kLive;
  s->head.pointer = std::move(p);
  s->head.sequence = was.sequence + 1;
  return OpenBlockWriter(std::move(s));
}

std::unique_ptr<Layer> ReplaceStoreLayer(const std::string& path, int cell_type,
                                         double cell_size, const double* box) {
  auto s = std::make_shared<StoreSession>();
  if (!ResolveStoreGrid(path, &s->grid)) return nullptr;
  s->head = ReadHead(s->grid);
  if (!WritableHead(s->head) || (!s->head.live() && StoreBelowGrid(s->grid))) return nullptr;
  std::string folder;
  if (!PrivateFolder(&folder)) return nullptr;
  s->folders.push_back(folder);
  s->kind = StoreSession::Kind::kWhole;
  return Attach(ReplaceLayer(folder, cell_type, cell_size, box), std::move(s));
}

bool CommitStoreLayer(Layer* layer) {
  StoreSession* s = layer->store();
  switch (s->kind) {
    case StoreSession::Kind::kRead:
      return true;
    case StoreSession::Kind::kBlock:
      return CommitBlocks(layer, s);
    case StoreSession::Kind::kWhole:
      return CommitWhole(layer, s);
  }
  return false;
}

bool StoreLayerStats(Layer* layer, GridStats* out) {
  const StoreSession& s = *layer->store();
  // A writer's own cells count once committed: until then it reports the version it is based on.
  return StoreVersionStats(s.grid, s.head.pointer, out);
}

int StoreGridExists(const std::string& path) {
  StoreGrid grid;
  return ResolveStoreGrid(path, &grid) && ReadHead(grid).live() ? 1 : 0;
}

namespace {

// The version a path names now, when live.
bool LiveHead(const std::string& path, StoreGrid* grid, StoreHead* head) {
  if (!ResolveStoreGrid(path, grid)) return false;
  *head = ReadHead(*grid);
  return head->live();
}

void PointerBox(const StorePointer& p, double* box) {
  box[0] = p.geo[0];
  box[1] = p.geo[3] + p.rows * p.geo[5];
  box[2] = p.geo[0] + p.cols * p.geo[1];
  box[3] = p.geo[3];
}

}  // namespace

bool StoreVersionStats(const StoreGrid& grid, const StorePointer& p, GridStats* out) {
  using nlohmann::json;
  const std::string key = grid.ObjectKey(p.id + ".stats");
  std::string body;
  if (grid.store->Get(key, &body).ok()) {
    const json j = json::parse(body, nullptr, false);
    if (j.is_object()) {
      try {
        out->min = j.at("min").get<double>();
        out->max = j.at("max").get<double>();
        out->mean = j.at("mean").get<double>();
        out->std_dev = j.at("std_dev").get<double>();
        out->count = j.at("count").get<long long>();
        return true;
      } catch (const json::exception&) {
      }
    }
  }
  std::string folder;
  if (!VersionFolder(grid, p, &folder) || !GetGridStats(folder, out)) return false;
  const std::string text = json{{"min", out->min},     {"max", out->max},
                                {"mean", out->mean},   {"std_dev", out->std_dev},
                                {"count", out->count}}
                               .dump();
  // The figures of one version never change: whichever server stores them first is right.
  grid.store->Put(key, text.data(), text.size(), PutCondition::kIfAbsent, std::string());
  return true;
}

int StoreDescribe(const std::string& path, double* cell_size, int* rows, int* cols, double* box,
                  double* stats, int* cell_type) {
  StoreGrid grid;
  StoreHead head;
  if (!LiveHead(path, &grid, &head)) return -1;
  const StorePointer& p = head.pointer;
  GridStats figures;
  if (stats != nullptr && !StoreVersionStats(grid, p, &figures)) return -1;
  if (cell_size != nullptr) *cell_size = p.geo[1];
  if (rows != nullptr) *rows = p.rows;
  if (cols != nullptr) *cols = p.cols;
  if (box != nullptr) PointerBox(p, box);
  if (stats != nullptr) {
    stats[0] = figures.min;
    stats[1] = figures.max;
    stats[2] = figures.mean;
    stats[3] = figures.std_dev;
  }
  if (cell_type != nullptr) *cell_type = p.cell_type;
  return 1;
}

int StoreBoundary(const std::string& path, double* box) {
  StoreGrid grid;
  StoreHead head;
  if (!LiveHead(path, &grid, &head)) return -1;
  PointerBox(head.pointer, box);
  return 1;
}

int StoreDelete(const std::string& path) {
  StoreGrid grid;
  if (!ResolveStoreGrid(path, &grid)) return -1;
  for (int attempt = 0; attempt < kCommitTries; ++attempt) {
    const StoreHead head = ReadHead(grid);
    if (!head.live()) return -1;  // none to delete (or deleted by another meanwhile)
    StorePointer tomb;
    tomb.id = NewObjectId();
    tomb.parent = head.pointer.id;
    tomb.live = false;
    tomb.base = head.pointer.base;
    tomb.packs = head.pointer.packs;
    const CommitResult commit = CommitVersion(grid, head, &tomb);
    if (commit == CommitResult::kDone) return 1;
    // A writer committed between the look and the tombstone: the grid is still there to kill.
    if (commit != CommitResult::kLost) return -1;
  }
  return -1;
}

int StoreCopy(const std::string& from, const std::string& to) {
  StoreGrid source, target;
  StoreHead head;
  if (!LiveHead(from, &source, &head) || !ResolveStoreGrid(to, &target)) return -1;
  // The copy names the source's objects, so both must lie in one area of one bucket.
  if (source.bucket != target.bucket || source.area != target.area || source.key == target.key) {
    return -1;
  }
  const StoreHead there = ReadHead(target);
  if (there.live() || !WritableHead(there) || StoreBelowGrid(target)) return -1;
  StorePointer copy = head.pointer;
  copy.id = NewObjectId();
  copy.parent.clear();  // a new grid
  return CommitVersion(target, there, &copy) == CommitResult::kDone ? 1 : -1;
}

int StoreIdentity(const std::string& path, long long* identity) {
  StoreGrid grid;
  StoreHead head;
  if (!LiveHead(path, &grid, &head)) return -1;
  identity[0] = GRIDIO_STORE_DEVICE;
  identity[1] = IdHash(head.pointer.id);
  identity[2] = IdHash(head.pointer.parent);
  identity[3] = 0;
  identity[4] = 0;
  return 1;  // a new version always has a new id: settled
}

int StoreStamp(const std::string& path, long long* stamp) {
  StoreGrid grid;
  StoreHead head;
  if (!LiveHead(path, &grid, &head)) return -1;
  stamp[0] = GRIDIO_STORE_DEVICE;
  stamp[1] = IdHash(head.pointer.id);
  stamp[2] = 0;
  stamp[3] = 0;
  return 1;
}

}  // namespace corvane_gridio
