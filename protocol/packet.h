#pragma once
// The packet base class, the two control packets, the action and error enumerations with their
// padded names, the protocol signature, and the checked downcast used by the request processor.
// Packets are plain data carriers: members are public, named as on the wire, in wire order.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

namespace vantrel {

// The protocol signature that requests carry: "vantrel_v1.3".
extern const char* const g_Signature;

// What is asked. Values outside the named ones travel unchanged (any int32).
enum ActionID : int32_t {
  Unknown = 0,
  GridLoad = 2,
  GridWrite = 3,
  GridKill = 4,
  BlockLoad = 5,
  BlockWrite = 6,
  PingServer = 7,
  ErrorReport = 8,
  GridDescribe = 9,
  GridCreate = 10,
  GridList = 11,
  AccWndSet = 12,
  AccWndMake = 13,
  GridCopy = 14,
  TarvellionRetire = 15,
  AccWndGet = 16,
};

enum ActionType : int32_t { atUnknown = 0, atRequest = 1, atResponse = 2 };

enum ErrorCode : int32_t {
  ErrNone = 1,
  ErrUnknown = -10001,
  ErrPackVersion = -10002,
  ErrPackFunction = -10003,
  ErrPackNull = -10004,
  ErrPackMalformed = -10005,
  ErrGridIOException = -10006,
  ErrGridCannotFind = -10007,
  ErrGridCannotOpen = -10008,
  ErrGridCannotRead = -10009,
  ErrGridCannotCreate = -10010,
  ErrGridCannotWrite = -10011,
  ErrGridMemAlloc = -10012,
  ErrGridNoAccessWindow = -10013,
  ErrGridAccessWindowExists = -10014,
  ErrGridBadDimensions = -10015,
  ErrGridTooBig = -10016,
  ErrGridAlreadyExists = -10017,
  ErrGridCannotCopy = -10018,
  ErrTarvellionRetireBadIOMode = -10019,
};

// Name padded to 17 characters; "Unknown Action ID" for 1 and values outside 0..16.
std::string ActionIDName(int32_t id);
// "atUnknown ", "atRequest ", "atResponse"; "unknown aid_val" otherwise.
std::string ActionTypeName(int32_t type);
// Name padded to 28 characters; "Unknown error value" otherwise.
std::string ErrorCodeName(int32_t code);

// Work begun on a request while its large cell array was still arriving: made by the request
// processor from the members before the array, told by the receiver how far the cells have
// come, and handed on with the decoded request. Dropping it undoes whatever it began.
// Runs on the receiving thread; Arrived never throws.
class IVtrArrival {
 public:
  IVtrArrival() = default;
  IVtrArrival(const IVtrArrival&) = delete;
  IVtrArrival& operator=(const IVtrArrival&) = delete;
  virtual ~IVtrArrival() = default;
  // The array's first `bytes` bytes are in place (counts only grow, up to the whole array).
  virtual void Arrived(std::size_t bytes) = 0;
};

// Root of the packet classes. A response is its request changed in place.
class CVtrPacket {
 public:
  // Signature "UNKNOWN", empty client text, action Unknown, type atUnknown, ErrNone.
  CVtrPacket();
  // Sets the three given members; empty client text, ErrNone.
  CVtrPacket(ActionType type, ActionID id, std::string signature);
  virtual ~CVtrPacket() = default;

  // Multi-line description (the base writes four lines; derived classes add theirs).
  virtual std::ostream& Dump(std::ostream& os) const;
  // One-line summaries, each beginning with `prefix`, into `ss`. The base writes nothing.
  virtual void DumpLine(std::string prefix, std::stringstream* ss) const;
  // Drops the bulk cell data so that it is not sent back in an error response.
  virtual void ClearData();

  std::string m_Signature;
  std::string m_ClientText;
  ActionID m_ActionID;
  ActionType m_ActionType;
  ErrorCode m_ErrorCode;
  // Kept with the packet and let go with it; never sent. An answer keeps its charge against the
  // budget of answers in flight here.
  std::shared_ptr<const void> m_Hold;
  // What was begun on the request while its cells arrived (see IVtrArrival); never sent.
  std::shared_ptr<IVtrArrival> m_Arrival;
};

using PacketPtr = std::shared_ptr<CVtrPacket>;

class CVtrPk_PingServer : public CVtrPacket {};
class CVtrPk_TarvellionRetire : public CVtrPacket {};

// A new base-class packet with `type`, `id` and g_Signature.
PacketPtr MakePacket(ActionType type, ActionID id);
// MakePacket(atResponse, ErrorReport) with m_ErrorCode = code.
PacketPtr MakeErrorReport(ErrorCode code);

// Checked downcast. Returns null (and explains in `error`, except for an empty packet) when the
// packet is empty, its action type is not `expected`, or its class is not T nor derived from T.
// The returned pointer shares the packet's lifetime: keep `packet` alive while using it.
template <class T>
T* CastPacket(std::shared_ptr<CVtrPacket> packet, ActionType expected, std::string& error);

}  // namespace vantrel

#include "protocol/packet_cast.h"
