// Writes the seed corpora of the fuzz targets into OUT_DIR/archive, OUT_DIR/frame and
// OUT_DIR/requests: a valid archive of every packet class for every action it carries, written
// with the codec itself, frame headers of the shapes peers send, and request-fuzzer inputs that
// set up each kind of window in both memory modes and then send those archives.
//
// Usage: fuzz_corpus OUT_DIR

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/archive.h"
#include "protocol/packets.h"
#include "tests/support/request_packets.h"

namespace {

using namespace vantrel;

// Fixes the last argument to "seed" for all requests built here, so the seeds differ only in what
// they set afterwards.
template <class T>
std::shared_ptr<T> Request(ActionID id) {
  return testing_support::Request<T>(id, "seed");
}

// Takes the block's size before its position, the reverse of BlockPacket, so the arguments are
// reordered in the call. Only a BlockWrite gets cell data.
std::shared_ptr<CVtrPk_BlockOp> Block(ActionID id, const char* name, int32_t type, int32_t rows,
                                      int32_t cols, int32_t first_row, int32_t first_col) {
  auto p = testing_support::AsRequest(
      testing_support::BlockPacket(name, type, first_row, first_col, rows, cols, -9999, -9999.0f),
      id, "seed");
  if (id == BlockWrite) {
    // Widened before multiplying, so large counts do not overflow 32 bits. A negative count would
    // turn into an enormous one, so the negative and huge blocks below are loads, which skip this
    // loop.
    const auto n = static_cast<std::size_t>(rows) * cols;
    for (std::size_t i = 0; i < n; ++i) {
      // Integer cells run -3, -2, -1, 0 and on, float cells -1, -0.5, 0 and on, so even a small
      // block has negative values.
      if (type == 1) p->m_BlkDataINT.push_back(static_cast<int32_t>(i) - 3);
      else p->m_BlkDataFLT.push_back(0.5f * static_cast<float>(i) - 1.0f);
    }
  }
  return p;
}

// Named seeds: every class, every action it carries, a few members at their edges.
std::vector<std::pair<std::string, PacketPtr>> Seeds() {
  std::vector<std::pair<std::string, PacketPtr>> seeds;
  // Names become file names, so each must be unique and free of slashes; a repeated one would
  // overwrite the earlier seed.
  auto add = [&seeds](std::string name, PacketPtr packet) {
    seeds.emplace_back(std::move(name), std::move(packet));
  };
  // A null pointer is an archive of its own, which the decoder accepts without producing a packet.
  add("empty_pointer", nullptr);
  add("error_report", MakeErrorReport(ErrPackNull));
  add("ping", Request<CVtrPk_PingServer>(PingServer));
  add("retire", Request<CVtrPk_TarvellionRetire>(TarvellionRetire));
  using namespace std::string_literals;
  // The first of each pair names the file, the second is the grid name sent. The latter is a
  // std::string because some contain a NUL byte: "g_int\0x"s keeps all 7 characters, where a plain
  // C string would end after 5.
  const std::pair<const char*, std::string> described[] = {
      {"g_int", "g_int"},           {"missing", "missing"},
      {"outside", "../outside/g_out"}, {"link_out", "lnk_out/g_out"},
      {"link_grid", "lnk_lnk"},     {"link_in", "lnk_in"},
      {"nul", "g_int\0x"s},        {"nul_back_in", "../outside/g_out\0/../../root/g_int"s}};
  for (const auto& [seed, name] : described) {
    auto describe = Request<CVtrPk_GridDescribe>(GridDescribe);
    describe->m_GridName = name;
    add(std::string("describe_") + seed, describe);
  }
  auto kill_link = Request<CVtrPk_GridKill>(GridKill);
  kill_link->m_GridName = "lnk_grid";
  add("kill_link", kill_link);
  auto kill = Request<CVtrPk_GridKill>(GridKill);
  kill->m_GridName = "g_flt";
  add("kill", kill);
  auto load = Request<CVtrPk_GridOp>(GridLoad);
  load->m_GridName = "g_int";
  load->m_MissingINT = 0;
  load->m_MissingFLT = -9999.0f;
  add("grid_load", load);
  auto write = Request<CVtrPk_GridOp>(GridWrite);
  write->m_GridName = "g_int";
  write->m_GrdCellType = 1;
  // 8 by 8 matches the 64 values pushed below. Every fifth one, from index 0 to 60, equals
  // m_MissingINT, which makes 13 missing cells.
  write->m_GrdCountY = write->m_GrdCountX = 8;
  write->m_CellSize = 10;
  write->m_MissingINT = -1;
  for (int i = 0; i < 64; ++i) write->m_GrdDataINT.push_back(i % 5 == 0 ? -1 : i);
  add("grid_write_int", write);
  auto write_all_minus_one = Request<CVtrPk_GridOp>(GridWrite);
  write_all_minus_one->m_GridName = "new_grid";
  write_all_minus_one->m_GrdCellType = 2;
  // Counts, corner and cell size are all -1 here, while the data still holds 64 values.
  write_all_minus_one->m_GrdCountY = write_all_minus_one->m_GrdCountX = -1;
  write_all_minus_one->m_CoordXLL = write_all_minus_one->m_CoordYLL = -1;
  write_all_minus_one->m_CellSize = -1;
  write_all_minus_one->m_GrdDataFLT.assign(64, 2.5f);
  add("grid_write_window_geometry", write_all_minus_one);
  auto create = Request<CVtrPk_GridCreate>(GridCreate);
  create->m_GridName = "new_grid";
  create->m_GrdCellType = 2;
  add("create", create);
  auto copy = Request<CVtrPk_GridCopy>(GridCopy);
  copy->m_SrcGridName = "g_int";
  copy->m_DstGridName = "copy_of";
  add("copy", copy);
  auto list = Request<CVtrPk_GridList>(GridList);
  add("list_root", list);
  auto list_sub = Request<CVtrPk_GridList>(GridList);
  list_sub->m_Root = "sub";
  // Fills the list of names already in the request, so the input is not limited to requests that
  // leave it empty.
  list_sub->m_GridNames.push_back("already");
  add("list_sub", list_sub);
  add("block_load_int", Block(BlockLoad, "g_int", 1, 3, 4, 2, 1));
  // Starts at row -2, so the first two of its four rows lie before the window's row 0.
  add("block_load_float_edge", Block(BlockLoad, "g_flt", 2, 4, 4, -2, 6));
  add("block_load_own_type", Block(BlockLoad, "g_half", 0, 2, 2, 0, 0));
  // 65536 times 65536 is 2^32, which becomes 0 if the cell count is computed in 32 bits.
  add("block_load_huge", Block(BlockLoad, "g_int", 1, 65536, 65536, 0, 0));
  add("block_load_negative", Block(BlockLoad, "g_int", 1, -1, 4, 0, 0));
  add("block_write_int", Block(BlockWrite, "g_int", 1, 2, 3, 1, 1));
  add("block_write_float_into_int", Block(BlockWrite, "g_int", 2, 3, 2, 6, 7));
  auto add_block = Block(BlockWrite, "g_flt", 2, 2, 2, 0, 0);
  add_block->m_Transparency = 2;
  add("block_write_add", add_block);
  auto short_block = Block(BlockWrite, "g_int", 1, 3, 3, 0, 0);
  // The counts still announce 9 cells, but only 4 values remain.
  short_block->m_BlkDataINT.resize(4);
  add("block_write_short_array", short_block);
  auto set = Request<CVtrPk_AccWndSet>(AccWndSet);
  set->m_GridName = "g_flt";
  add("window_set", set);
  auto make = Request<CVtrPk_AccWndMake>(AccWndMake);
  make->m_GrdCountY = 6;
  make->m_GrdCountX = 9;
  // With 6 rows and 9 columns of size 5, this window spans 5 to 50 in x and -5 to 25 in y.
  make->m_CoordXLL = 5;
  make->m_CoordYLL = -5;
  make->m_CellSize = 5;
  add("window_make", make);
  auto make_wide = Request<CVtrPk_AccWndMake>(AccWndMake);
  // 70000 times 70000 is 4900000000 cells, more than an unsigned 32-bit number can hold.
  make_wide->m_GrdCountY = 70000;
  make_wide->m_GrdCountX = 70000;
  make_wide->m_CellSize = 1;
  add("window_make_beyond_32_bits", make_wide);
  add("window_get", Request<CVtrPk_AccWndGet>(AccWndGet));
  auto unknown = Request<CVtrPk_PingServer>(static_cast<ActionID>(17));
  add("unknown_action", unknown);
  auto response_typed = Request<CVtrPk_GridOp>(GridLoad);
  // Set after Request has filled in the packet, so that this one member contradicts an otherwise
  // ordinary request.
  response_typed->m_ActionType = atResponse;
  add("grid_load_as_response", response_typed);
  return seeds;
}

// Binary mode keeps the archive bytes untranslated. Writing to a stream that did not open fails as
// well, so the one check at the end also covers opening.
bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

// A request-fuzzer record carrying an archive: 0xC0, the 16-bit length, the bytes.
std::string ArchiveRecord(const std::string& archive) {
  // The length goes low byte first: 300 bytes give 0x2C, 0x01. Only 16 bits are stored, so an
  // archive must stay below 65536 bytes.
  std::string record(1, static_cast<char>(0xC0));
  record += static_cast<char>(archive.size() & 0xFF);
  record += static_cast<char>((archive.size() >> 8) & 0xFF);
  return record + archive;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: fuzz_corpus OUT_DIR\n");
    return 1;
  }
  const std::string out = argv[1];
  // The empty entry comes first because OUT_DIR must exist before its subfolders; its own parent
  // is not created. Results are ignored, as the folders may already exist, and one that is absent
  // shows up as a failed write.
  for (const char* sub : {"", "/archive", "/frame", "/requests"}) mkdir((out + sub).c_str(), 0755);
  bool ok = true;
  const auto seeds = Seeds();
  for (const auto& [name, packet] : seeds) {
    // Failures are collected rather than ending the run, so the remaining files are still
    // attempted and the exit code reports the problem at the end.
    ok &= WriteFile(out + "/archive/" + name, EncodePacket(packet));
  }
  // Each text must have at least 8 characters, because exactly 8 are copied from it below,
  // whatever its terminator.
  const char* const kHeaders[] = {"      1a", "00000020", "0000001A", "        ", "     zzz",
                                  "fffffff0", "0x000010", "-0000001", " \t  7b  ", "1a3     "};
  int index = 0;
  for (const char* header : kHeaders) {
    ok &= WriteFile(out + "/frame/header_" + std::to_string(index++), std::string(header, 8));
  }
  // Every archive once after each first window (none, from g_int, from g_half, explicit), in
  // solid and hollow mode, with unforced and forced setups; and all of them in one input.
  for (int setup = 0; setup < 16; ++setup) {
    // The first byte of a request input is the setup number; the archive records follow it.
    std::string all(1, static_cast<char>(setup));
    for (const auto& [name, packet] : seeds) {
      const std::string record = ArchiveRecord(EncodePacket(packet));
      if (setup == 4 || setup == 5 || setup == 9 || setup == 14) {
        ok &= WriteFile(out + "/requests/" + std::to_string(setup) + "_" + name,
                        std::string(1, static_cast<char>(setup)) + record);
      }
      // The size is tested before appending, so the input may pass 6000 bytes by one record. Once
      // it has, the remaining seeds are left out of the combined input.
      if (all.size() < 6000) all += record;
    }
    ok &= WriteFile(out + "/requests/" + std::to_string(setup) + "_all", all);
  }
  if (!ok) {
    std::fprintf(stderr, "fuzz_corpus: cannot write into %s\n", out.c_str());
    return 1;
  }
  std::printf("fuzz_corpus: %zu archives, %d headers, request inputs in %s\n", seeds.size(),
              index, out.c_str());
  return 0;
}
