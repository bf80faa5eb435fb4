/*
 * Turns a version's pointer into JSON text and back, and makes and hashes the ids that tell
 * versions apart. EncodePointer writes the fields as they stand; the checking is done in
 * DecodePointer, which holds a live version to stricter rules than a tombstone and fills a local
 * pointer first, moving it to the caller's at the end.
 */
#include "gridio/store_pointer.h"

#include <sys/random.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <random>

namespace corvane_gridio {

using nlohmann::json;

std::vector<std::string> StorePointer::Objects() const {
  std::vector<std::string> keys;
  // An empty base names no object, so it is left out rather than listed as an empty key.
  if (!base.empty()) keys.push_back(base);
  for (const StorePack& pack : packs) keys.push_back(pack.key);
  return keys;
}

std::string EncodePointer(const StorePointer& p) {
  json packs = json::array();
  for (const StorePack& pack : p.packs) {
    json tiles = json::array();
    // Each pair becomes a two-element array, so tile 7 at offset 262144 is written as [7,262144],
    // which DecodePointer reads back by position.
    for (const auto& [index, offset] : pack.tiles) tiles.push_back({index, offset});
    packs.push_back({{"key", pack.key}, {"tiles", std::move(tiles)}});
  }
  const json j = {{"id", p.id},
                  {"parent", p.parent},
                  {"state", p.live ? "live" : "deleted"},
                  {"cell_type", p.cell_type},
                  {"cols", p.cols},
                  {"rows", p.rows},
                  {"geo", {p.geo[0], p.geo[1], p.geo[2], p.geo[3], p.geo[4], p.geo[5]}},
                  {"tile_width", p.tile_width},
                  {"tile_height", p.tile_height},
                  {"base", p.base},
                  {"packs", std::move(packs)},
                  {"written", p.written_s}};
  return j.dump();
}

bool DecodePointer(const std::string& text, StorePointer* out) {
  // With exceptions turned off here, bad JSON comes back as a discarded value instead of a throw.
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  StorePointer p;
  try {
    p.id = j.at("id").get<std::string>();
    p.parent = j.at("parent").get<std::string>();
    const std::string state = j.at("state").get<std::string>();
    if (state != "live" && state != "deleted") return false;
    p.live = state == "live";
    p.written_s = j.value("written", std::int64_t{0});
    p.base = j.value("base", std::string());
    // A tombstone keeps naming the objects of the version it ended (a reader that resolved
    // that version just before may still be fetching them) but needs no geometry.
    if (!p.live) {
      // Only the keys are kept, which is all Objects() needs; the tile lists stay empty.
      for (const json& pack : j.value("packs", json::array())) {
        p.packs.push_back({pack.at("key").get<std::string>(), {}});
      }
      *out = std::move(p);
      // The id is looked up in *out because p has just been moved from.
      return !out->id.empty();
    }
    p.cell_type = j.at("cell_type").get<int>();
    p.cols = j.at("cols").get<int>();
    p.rows = j.at("rows").get<int>();
    const json& geo = j.at("geo");
    if (!geo.is_array() || geo.size() != 6) return false;
    for (int i = 0; i < 6; ++i) p.geo[i] = geo[i].get<double>();
    p.tile_width = j.at("tile_width").get<int>();
    p.tile_height = j.at("tile_height").get<int>();
    for (const json& pack : j.at("packs")) {
      StorePack one;
      one.key = pack.at("key").get<std::string>();
      for (const json& tile : pack.at("tiles")) {
        one.tiles.emplace_back(tile.at(0).get<int>(), tile.at(1).get<std::uint64_t>());
      }
      p.packs.push_back(std::move(one));
    }
  } catch (const json::exception&) {
    // A missing field or one of the wrong type throws from at() or get() and ends here, with *out
    // untouched.
    return false;
  }
  // The negated comparisons also refuse NaN, which `geo[1] <= 0` would let through. TIFF itself
  // requires tile sides that are multiples of 16.
  if (p.id.empty() || p.base.empty() || (p.cell_type != 1 && p.cell_type != 2) || p.cols <= 0 ||
      p.rows <= 0 || p.tile_width <= 0 || p.tile_height <= 0 || p.tile_width % 16 != 0 ||
      p.tile_height % 16 != 0 || !(p.geo[1] > 0) || !(p.geo[5] < 0) ||
      !std::isfinite(p.geo[0]) || !std::isfinite(p.geo[3])) {
    return false;
  }
  // This has to follow the checks above, as TilesAcross divides by the tile width. The product is
  // taken in 64 bits because two int counts can multiply past an int.
  const long long tiles = static_cast<long long>(p.TilesAcross()) * p.TilesDown();
  for (const StorePack& pack : p.packs) {
    if (pack.key.empty()) return false;
    for (const auto& [index, offset] : pack.tiles) {
      if (index < 0 || index >= tiles || offset % p.TileBytes() != 0) return false;
    }
  }
  *out = std::move(p);
  return true;
}

std::string NewObjectId() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may give fewer bytes than asked for, so the loop goes on from where it stopped; an
  // error ends it.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else break;
  }
  if (got < sizeof bytes) {  // no system source: a seeded engine beats a repeated id
    std::random_device device;
    std::mt19937_64 engine(device() ^
                           static_cast<std::uint64_t>(
                               std::chrono::steady_clock::now().time_since_epoch().count()));
    // All 16 bytes are drawn anew, each the low 8 bits of one draw.
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(engine());
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (const unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

long long IdHash(const std::string& id) {
  if (id.empty()) return 0;
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (const unsigned char c : id) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // Clearing the top bit keeps the result from turning negative in the cast to long long.
  h &= 0x7fffffffffffffffULL;
  // A hash of 0 becomes 1, so that 0 stands for the empty id alone.
  return h == 0 ? 1 : static_cast<long long>(h);
}

}  // namespace corvane_gridio
