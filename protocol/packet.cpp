// The packet base class, its factories and the padded names of the three enumerations.

#include "protocol/packet.h"

#include <cstddef>
#include <utility>

namespace vantrel {

// Builds base-class packets and turns action, type and error numbers into text of fixed width.
// Each name function hands its own table to PaddedName, which searches it by value and pads the
// match with blanks. Dump uses two of these functions for the opening lines that derived dumps
// build on. MakeErrorReport goes through MakePacket, so both factories stamp the signature defined
// here into the packet.
const char* const g_Signature = "vantrel_v1.3";

namespace {

// One name per value; an empty name marks a value without one.
struct NamedValue {
  int32_t value;
  const char* name;
};

// Value 1 has no row, so ActionIDName(1) gives the fallback text. A new ActionID needs a row here
// or it prints the same way.
constexpr NamedValue kActionIDNames[] = {
    {Unknown, "Unknown"},
    {GridLoad, "GridLoad"},
    {GridWrite, "GridWrite"},
    {GridKill, "GridKill"},
    {BlockLoad, "BlockLoad"},
    {BlockWrite, "BlockWrite"},
    {PingServer, "PingServer"},
    {ErrorReport, "ErrorReport"},
    {GridDescribe, "GridDescribe"},
    {GridCreate, "GridCreate"},
    {GridList, "GridList"},
    {AccWndSet, "AccWndSet"},
    {AccWndMake, "AccWndMake"},
    {GridCopy, "GridCopy"},
    {TarvellionRetire, "TarvellionRetire"},
    {AccWndGet, "AccWndGet"},
};

constexpr NamedValue kActionTypeNames[] = {
    {atUnknown, "atUnknown"},
    {atRequest, "atRequest"},
    {atResponse, "atResponse"},
};

// Rows are matched by value, so their order does not matter. The last name has exactly 28
// characters, the width ErrorCodeName pads to; a longer one would push its column out of line.
constexpr NamedValue kErrorCodeNames[] = {
    {ErrNone, "ErrNone"},
    {ErrUnknown, "ErrUnknown"},
    {ErrPackVersion, "ErrPackVersion"},
    {ErrPackFunction, "ErrPackFunction"},
    {ErrPackNull, "ErrPackNull"},
    {ErrPackMalformed, "ErrPackMalformed"},
    {ErrGridIOException, "ErrGridIOException"},
    {ErrGridCannotFind, "ErrGridCannotFind"},
    {ErrGridCannotOpen, "ErrGridCannotOpen"},
    {ErrGridCannotRead, "ErrGridCannotRead"},
    {ErrGridCannotCreate, "ErrGridCannotCreate"},
    {ErrGridCannotWrite, "ErrGridCannotWrite"},
    {ErrGridMemAlloc, "ErrGridMemAlloc"},
    {ErrGridNoAccessWindow, "ErrGridNoAccessWindow"},
    {ErrGridAccessWindowExists, "ErrGridAccessWindowExists"},
    {ErrGridBadDimensions, "ErrGridBadDimensions"},
    {ErrGridTooBig, "ErrGridTooBig"},
    {ErrGridAlreadyExists, "ErrGridAlreadyExists"},
    {ErrGridCannotCopy, "ErrGridCannotCopy"},
    {ErrTarvellionRetireBadIOMode, "ErrTarvellionRetireBadIOMode"},
};

// The name of `value` in `table` padded with blanks to `width`, or `fallback` when it has none.
template <std::size_t N>
std::string PaddedName(const NamedValue (&table)[N], int32_t value, std::size_t width,
                       const char* fallback) {
  for (const NamedValue& entry : table) {
    if (entry.value == value) {
      std::string name = entry.name;
      // The size test keeps the unsigned subtraction from wrapping when a name is longer than
      // `width`; such a name is returned uncut. GridLoad has 8 characters, so at width 17 it gets
      // 9 blanks.
      if (name.size() < width) name.append(width - name.size(), ' ');
      return name;
    }
  }
  // The fallback is not padded: an unknown action type gives 15 characters where a found one gives
  // 10.
  return fallback;
}

}  // namespace

std::string ActionIDName(int32_t id) {
  return PaddedName(kActionIDNames, id, 17, "Unknown Action ID");
}

std::string ActionTypeName(int32_t type) {
  return PaddedName(kActionTypeNames, type, 10, "unknown aid_val");
}

std::string ErrorCodeName(int32_t code) {
  return PaddedName(kErrorCodeNames, code, 28, "Unknown error value");
}

CVtrPacket::CVtrPacket()
    : m_Signature("UNKNOWN"), m_ActionID(Unknown), m_ActionType(atUnknown), m_ErrorCode(ErrNone) {}

CVtrPacket::CVtrPacket(ActionType type, ActionID id, std::string signature)
    : m_Signature(std::move(signature)), m_ActionID(id), m_ActionType(type), m_ErrorCode(ErrNone) {}

std::ostream& CVtrPacket::Dump(std::ostream& os) const {
  const int32_t id = m_ActionID;
  const int32_t type = m_ActionType;
  const int32_t code = m_ErrorCode;
  os << "Signature  : " << m_Signature << "\n";
  os << "Action ID  : [" << id << "] = " << ActionIDName(id) << "\n";
  os << "Action Type: [" << type << "] = " << ActionTypeName(type) << "\n";
  os << "Error Code : [" << code << "]\n";
  return os;
}

// Does nothing, so a summary can be asked of a packet through a base pointer even when its class
// defines none.
void CVtrPacket::DumpLine(std::string /*prefix*/, std::stringstream* /*ss*/) const {}

// The base holds no cell arrays; classes that do override this.
void CVtrPacket::ClearData() {}

PacketPtr MakePacket(ActionType type, ActionID id) {
  return std::make_shared<CVtrPacket>(type, id, g_Signature);
}

PacketPtr MakeErrorReport(ErrorCode code) {
  PacketPtr report = MakePacket(atResponse, ErrorReport);
  // The constructor has set ErrNone, so the code is stored afterwards.
  report->m_ErrorCode = code;
  return report;
}

}  // namespace vantrel
