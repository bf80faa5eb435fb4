// Decodes arbitrary bytes as one archive. Whatever decodes must encode, decode again and encode
// to the same bytes (the encoder's own size prediction included), and its dumps must not fail:
// the server logs a dump of every packet it answers.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "protocol/archive.h"
#include "protocol/packet.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_archive: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantrel::PacketPtr packet;
  std::string error;
  if (!vantrel::DecodePacket(reinterpret_cast<const char*>(data), size, &packet, &error)) {
    if (packet) Fail("a refused archive produced a packet");
    if (error.empty()) Fail("a refused archive without a reason");
    return 0;
  }
  const std::string first = vantrel::EncodePacket(packet);
  if (vantrel::EncodedSize(packet.get()) != first.size()) Fail("EncodedSize differs from the bytes");
  vantrel::PacketPtr again;
  if (!vantrel::DecodePacket(first.data(), first.size(), &again, &error)) {
    Fail("re-encoded archive does not decode: " + error);
  }
  if ((packet == nullptr) != (again == nullptr)) Fail("empty pointer changed on the round trip");
  const std::string second = vantrel::EncodePacket(again);
  if (second != first) Fail("second encoding differs from the first");
  if (packet) {
    std::ostringstream dump;
    packet->Dump(dump);
    std::stringstream line;
    packet->DumpLine("<- ", &line);
  }
  return 0;
}
