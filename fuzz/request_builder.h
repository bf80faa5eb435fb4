#pragma once
// Turns fuzzer bytes into request packets with arbitrary members, read front to back. Values
// are drawn mostly from tables of the ones that matter (names of the fuzz root's grids, names
// leading outside it, the access window's own geometry, zero, -1, the 32-bit limits, sizes
// whose cell counts overflow) and otherwise taken raw. Sizes stay bounded: no built packet
// carries more than kMaxBuiltCells cells.

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/packet.h"
#include "storage/gio.h"

namespace vantrel {
namespace fuzzing {

// Most cells one built cell array holds.
constexpr std::size_t kMaxBuiltCells = 4096;

// Reads the input front to back; past its end every read gives zero.
class CByteSource {
 public:
  CByteSource(const uint8_t* data, std::size_t size) : m_Data(data), m_Left(size) {}
  bool Empty() const { return m_Left == 0; }
  std::size_t Left() const { return m_Left; }
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  double F64();
  // Up to `max` bytes (fewer when the input ends) as a text.
  std::string Text(std::size_t max);
  // Takes `n` bytes (fewer when the input ends), returning where they start.
  const uint8_t* Take(std::size_t n, std::size_t* taken);

 private:
  const uint8_t* m_Data;
  std::size_t m_Left;
};

// What the builder may draw from besides the bytes: the root folder (for absolute names) and
// the access window in force (so that writes can match it).
struct BuildContext {
  std::string root;
  CGridWindow window;
};

// One request packet of any registered class, with any action id, type and signature (mostly
// the natural class of a valid action, atRequest and the protocol signature).
PacketPtr BuildPacket(CByteSource* in, const BuildContext& context);

}  // namespace fuzzing
}  // namespace vantrel
