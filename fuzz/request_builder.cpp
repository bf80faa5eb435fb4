/*
 * Draws an action id, then a packet class, then that class's members and last the base fields, all
 * through one shared byte cursor. The pick functions spend a byte to choose between fixed
 * candidates and raw input, so each read shifts the meaning of the bytes after it. Reordering
 * reads, or adding an entry to a table whose size is a modulus, therefore makes an existing input
 * build a different packet. An exhausted cursor yields zeros, so even an empty input builds a
 * packet: action 2 as class 2, signed "UNKNOWN".
 */
#include "fuzz/request_builder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "protocol/packets.h"

namespace vantrel {
namespace fuzzing {

uint8_t CByteSource::U8() {
  if (m_Left == 0) return 0;
  --m_Left;
  return *m_Data++;
}

uint16_t CByteSource::U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }

uint32_t CByteSource::U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }

// Any 64-bit pattern can come out, NaNs and infinities included; memcpy reinterprets the bits
// without breaking the aliasing rules.
double CByteSource::F64() {
  const uint64_t bits = static_cast<uint64_t>(U32()) | (static_cast<uint64_t>(U32()) << 32);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The first byte is the length, capped at `max`. Bytes beyond the cap are not skipped: a length
// byte of 200 with `max` 48 takes 48 bytes, and the next read starts at the 49th. NUL bytes are
// kept.
std::string CByteSource::Text(std::size_t max) {
  std::size_t taken = 0;
  const uint8_t* start = Take(std::min<std::size_t>(U8(), max), &taken);
  return std::string(reinterpret_cast<const char*>(start), taken);
}

// The result points into the caller's input, not at a copy, so it is valid only as long as that
// buffer. Read no more than `*taken` bytes from it: with nothing left it is the end of the input.
const uint8_t* CByteSource::Take(std::size_t n, std::size_t* taken) {
  const uint8_t* start = m_Data;
  *taken = std::min(n, m_Left);
  m_Data += *taken;
  m_Left -= *taken;
  return start;
}

namespace {

using Context = BuildContext;

// Grid names: the fuzz root's grids in several spellings, names that lead outside the root (by
// "..", through links, cut short by a NUL byte), a link that stays inside, a plain folder, a plain
// file, names that do not exist; the last rows are computed or raw.
std::string PickName(CByteSource* in, const Context& context) {
  using namespace std::string_literals;
  // The "s" suffix keeps the characters after an embedded NUL; built from a plain literal,
  // "g_int\0x" would stop at "g_int".
  static const std::string kNames[] = {
      "g_int", "g_flt", "g_half", " g_int ", "g_int/", "sub/g_sub", "sub\\g_sub", "missing",
      "plain_folder", "plain_file", "new_grid", "copy_of", "../outside/g_out", "..", ".", "",
      "sub/../g_flt", "g_int.saving", "sub", "lnk_out/g_out", "lnk_grid", "lnk_lnk", "lnk_in",
      "lnk_out/new_grid", "g_int\0x"s, "\0"s, "../outside/g_out\0/../../root/g_int"s};
  constexpr int kCount = sizeof kNames / sizeof kNames[0];
  const uint8_t pick = in->U8();
  // With 27 names, picks 0 to 107 give the bare name, 108 to 239 the same names as absolute paths
  // under the root, and 240 up a raw text. Pick 108 is 0 modulo 27, so it gives the root followed
  // by "/g_int".
  if (pick < 4 * kCount) return kNames[pick % kCount];
  if (pick < 240) return context.root + "/" + kNames[pick % kCount];
  return in->Text(48);
}

int32_t PickInt(CByteSource* in) {
  // 46341 is the smallest count whose square (2147488281) exceeds INT_MAX, and 65536 squared is
  // 2^32, which is 0 when cut to 32 bits.
  static const int32_t kValues[] = {0, 1, 2, 3, 4, 5, 8, -1, -2, INT_MAX, INT_MIN, 46341, 65536,
                                    1 << 20, -2147483647, 7, 16, 100};
  constexpr int kCount = sizeof kValues / sizeof kValues[0];
  const uint8_t pick = in->U8();
  if (pick < 200) return kValues[pick % kCount];
  return static_cast<int32_t>(in->U32());
}

// A row or column count: mostly the window's own, small, or one that overflows 32-bit products.
int32_t PickCount(CByteSource* in, int32_t window_value) {
  const uint8_t pick = in->U8();
  if (pick < 96) return window_value;
  // Picks 96 to 191 give 0 to 11, so empty and very small counts both occur.
  if (pick < 192) return pick % 12;
  return PickInt(in);
}

double PickDouble(CByteSource* in, double window_value) {
  static const double kValues[] = {0.0, -1.0, 10.0, 20.0, 5.0, 1.0, 1e-9, 1e300, -1e300,
                                   std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity(), 3.3, -10.0};
  constexpr int kCount = sizeof kValues / sizeof kValues[0];
  const uint8_t pick = in->U8();
  // Taking the window's value for a good share of picks lets several geometry members match the
  // window in the same packet.
  if (pick < 96) return window_value;
  if (pick < 224) return kValues[pick % kCount];
  return in->F64();
}

int32_t PickCellValueInt(CByteSource* in) {
  static const int32_t kValues[] = {0, 1, -1, 7, -2147483647, INT_MIN, INT_MAX, -9999, 42};
  const uint8_t pick = in->U8();
  if (pick < 224) return kValues[pick % (sizeof kValues / sizeof kValues[0])];
  return static_cast<int32_t>(in->U32());
}

float PickCellValueFloat(CByteSource* in) {
  // NaN, infinity and plus or minus 3e9 have no int32_t equivalent, so they exercise any
  // conversion to integer cells.
  static const float kValues[] = {0.0f, 1.5f, -2.9f, 2.9f, -std::numeric_limits<float>::max(),
                                  -9999.0f, std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(), 3e9f, -3e9f};
  const uint8_t pick = in->U8();
  if (pick < 224) return kValues[pick % (sizeof kValues / sizeof kValues[0])];
  const uint32_t bits = in->U32();
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A cell array of `wanted` cells (rows x columns of the packet) or near it, bounded.
template <class Cells, class Pick>
void FillCells(CByteSource* in, int64_t wanted, Cells* cells, Pick pick) {
  const uint8_t shape = in->U8();
  int64_t length = 0;
  // Two of six shapes give the length the packet's counts call for, others miss it by one or are
  // empty. The default ignores `wanted`: shape 23 leaves 5 modulo 6 and gives 23 % 17 = 6 cells.
  switch (shape % 6) {
    case 0: length = 0; break;
    case 1: case 2: length = wanted; break;
    case 3: length = wanted - 1; break;
    case 4: length = wanted + 1; break;
    default: length = shape % 17; break;
  }
  // Must come before the resize: `wanted` can be negative, or 0 less one, and can also run to
  // about 2^62.
  length = std::clamp<int64_t>(length, 0, static_cast<int64_t>(kMaxBuiltCells));
  // A few chosen cells up front, then a pattern, so that long arrays cost few input bytes.
  const uint8_t chosen = std::min<uint8_t>(in->U8() % 16, static_cast<uint8_t>(length));
  cells->resize(static_cast<std::size_t>(length));
  for (int64_t i = 0; i < length; ++i) {
    (*cells)[i] = i < chosen ? pick(in) : static_cast<typename Cells::value_type>(i % 7);
  }
}

void FillBase(CByteSource* in, CVtrPacket* packet, ActionID id) {
  const uint8_t flags = in->U8();
  // One flag byte drives three choices: low three bits all clear give a foreign signature, bit 3 a
  // client text from the input, and bits 4 to 6 all set a response type. So 0x01 is a properly
  // signed request with the text "fuzz".
  packet->m_Signature = (flags & 0x7) == 0 ? std::string("UNKNOWN") : g_Signature;
  packet->m_ClientText = (flags & 0x8) != 0 ? in->Text(16) : std::string("fuzz");
  packet->m_ActionType = (flags & 0x70) == 0x70 ? atResponse : atRequest;
  packet->m_ActionID = id;
  packet->m_ErrorCode = ErrNone;
}

// A template because the get and set packets share these member names; the read order is the same
// for both.
template <class T>
void FillAccWnd(CByteSource* in, const Context& c, T* p) {
  p->m_GridName = PickName(in, c);
  p->m_GrdCountY = PickCount(in, c.window.m_Rows);
  p->m_GrdCountX = PickCount(in, c.window.m_Cols);
  p->m_CoordXLL = PickDouble(in, c.window.m_Box[0]);
  p->m_CoordYLL = PickDouble(in, c.window.m_Box[1]);
  p->m_CellSize = PickDouble(in, c.window.m_CellSize);
  p->m_BlockOnly = (in->U8() & 1) != 0;
}

PacketPtr MakeOfClass(int class_index, CByteSource* in, const Context& c) {
  const CGridWindow& w = c.window;
  switch (class_index) {
    case 1: case 2: case 3: {
      std::shared_ptr<CVtrPk_GridOp> op;
      std::shared_ptr<CVtrPk_GridDescribe> p;
      // `op` and `p` share one object for class 2. For classes 1 and 3 `op` stays null, which
      // skips the missing values and cell arrays below.
      if (class_index == 2) {
        op = std::make_shared<CVtrPk_GridOp>();
        p = op;
      } else if (class_index == 3) {
        p = std::make_shared<CVtrPk_GridKill>();
      } else {
        p = std::make_shared<CVtrPk_GridDescribe>();
      }
      p->m_GridName = PickName(in, c);
      // Gives 0 to 3, so values other than the two cell types, 1 (integer) and 2 (float), also
      // turn up.
      p->m_GrdCellType = static_cast<int32_t>(in->U8() % 4);
      p->m_GrdCountY = PickCount(in, w.m_Rows);
      p->m_GrdCountX = PickCount(in, w.m_Cols);
      p->m_CoordXLL = PickDouble(in, w.m_Box[0]);
      p->m_CoordYLL = PickDouble(in, w.m_Box[1]);
      p->m_CellSize = PickDouble(in, w.m_CellSize);
      if (op) {
        op->m_MissingINT = PickCellValueInt(in);
        op->m_MissingFLT = PickCellValueFloat(in);
        // Negative counts are raised to 0 first, since -1 times -2 would otherwise ask for 2
        // cells. The 64-bit product cannot overflow.
        const int64_t wanted = static_cast<int64_t>(std::max(op->m_GrdCountY, 0)) *
                               std::max(op->m_GrdCountX, 0);
        // Both arrays are filled whatever the cell type, each with its own shape byte, so their
        // lengths may differ.
        FillCells(in, wanted, &op->m_GrdDataINT, PickCellValueInt);
        FillCells(in, wanted, &op->m_GrdDataFLT, PickCellValueFloat);
      }
      return p;
    }
    case 4: {
      auto p = std::make_shared<CVtrPk_GridCreate>();
      p->m_GridName = PickName(in, c);
      p->m_GrdCellType = static_cast<int32_t>(in->U8() % 4);
      // Counts here come straight from the integer table or raw bytes, without the window's own as
      // a candidate.
      p->m_GrdCountY = PickInt(in);
      p->m_GrdCountX = PickInt(in);
      p->m_CellSize = PickDouble(in, w.m_CellSize);
      return p;
    }
    case 5: {
      auto p = std::make_shared<CVtrPk_GridCopy>();
      p->m_SrcGridName = PickName(in, c);
      p->m_DstGridName = PickName(in, c);
      return p;
    }
    case 6: {
      auto p = std::make_shared<CVtrPk_GridList>();
      const uint8_t pick = in->U8() % 4;
      p->m_Root = pick == 0 ? std::string() : pick == 1 ? c.root : PickName(in, c);
      if (in->U8() % 8 == 0) p->m_GridNames.push_back(in->Text(8));
      return p;
    }
    case 7: {
      auto p = std::make_shared<CVtrPk_BlockOp>();
      p->m_GridName = PickName(in, c);
      p->m_GrdCellType = static_cast<int32_t>(in->U8() % 4);
      // Block sizes stay small unless they are drawn from the table of extreme values, whose
      // products are either tiny, negative or beyond what one block may hold.
      const uint8_t size_pick = in->U8();
      // One byte gives both sides, each 0 to 8: 100 makes 100 % 9 = 1 row and 11 % 9 = 2 columns.
      if (size_pick < 200) {
        p->m_GrdCountY = size_pick % 9;
        p->m_GrdCountX = (size_pick / 9) % 9;
      } else {
        p->m_GrdCountY = PickInt(in);
        p->m_GrdCountX = PickInt(in);
      }
      // Near the picked value, wrapping at the 32-bit limits.
      p->m_BlkMinY = static_cast<int32_t>(static_cast<uint32_t>(PickInt(in)) - in->U8() % 3);
      // Subtracting as unsigned keeps the wrap defined: INT_MIN less 1 becomes 2147483647, where
      // signed arithmetic would be undefined behaviour.
      p->m_BlkMaxX = static_cast<int32_t>(static_cast<uint32_t>(PickInt(in)) - in->U8() % 3);
      p->m_MissingINT = PickCellValueInt(in);
      p->m_MissingFLT = PickCellValueFloat(in);
      // Ranges from -1 to 3.
      p->m_Transparency = static_cast<int32_t>(in->U8() % 5) - 1;
      const int64_t wanted = static_cast<int64_t>(p->m_GrdCountY) * p->m_GrdCountX;
      FillCells(in, wanted, &p->m_BlkDataINT, PickCellValueInt);
      FillCells(in, wanted, &p->m_BlkDataFLT, PickCellValueFloat);
      return p;
    }
    case 8: { auto p = std::make_shared<CVtrPk_AccWndGet>(); FillAccWnd(in, c, p.get()); return p; }
    case 9: { auto p = std::make_shared<CVtrPk_AccWndSet>(); FillAccWnd(in, c, p.get()); return p; }
    case 10: {
      auto p = std::make_shared<CVtrPk_AccWndMake>();
      p->m_GrdCountY = PickCount(in, w.m_Rows);
      p->m_GrdCountX = PickCount(in, w.m_Cols);
      p->m_CoordXLL = PickDouble(in, w.m_Box[0]);
      p->m_CoordYLL = PickDouble(in, w.m_Box[1]);
      p->m_CellSize = PickDouble(in, w.m_CellSize);
      return p;
    }
    case 11: return std::make_shared<CVtrPk_PingServer>();
    case 12: return std::make_shared<CVtrPk_TarvellionRetire>();
    default: return std::make_shared<CVtrPacket>();
  }
}

// The natural class (index as in MakeOfClass) of each action id 0..16.
int NaturalClass(int32_t id) {
  static const int kClass[] = {0, 0, 2, 2, 3, 7, 7, 11, 0, 1, 4, 6, 9, 10, 5, 12, 8};
  // The range check keeps ids such as -1 and 17, both in the action table, from indexing outside
  // the array; they map to the plain base packet.
  return id >= 0 && id <= 16 ? kClass[id] : 0;
}

}  // namespace

PacketPtr BuildPacket(CByteSource* in, const BuildContext& context) {
  // Ids 5 and 6 are listed three times to draw block packets more often; 0, 1, 8, 17 and -1 have
  // no class of their own.
  static const int32_t kActions[] = {2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16,
                                     5, 6, 5, 6, 0, 1, 8, 17, -1};
  const int32_t id = kActions[in->U8() % (sizeof kActions / sizeof kActions[0])];
  const uint8_t class_pick = in->U8();
  // Picks from 224 up choose among all 13 classes regardless of the id, so 230 gives class 9 and
  // the action usually disagrees with the packet type.
  const int class_index = class_pick < 224 ? NaturalClass(id) : class_pick % 13;
  PacketPtr packet = MakeOfClass(class_index, in, context);
  // Runs after the members are filled, so the base fields use the bytes that follow them, and sets
  // the drawn id even on a packet of another class.
  FillBase(in, packet.get(), static_cast<ActionID>(id));
  return packet;
}

}  // namespace fuzzing
}  // namespace vantrel
