/*
 * Checks a packet's action type and then its class before handing out a typed raw pointer, and
 * explains a mismatch in `error`.
 */
#pragma once
// Definition of CastPacket (declared in packet.h).

#include <cstdio>

namespace vantrel {

template <class T>
T* CastPacket(std::shared_ptr<CVtrPacket> packet, ActionType expected, std::string& error) {
  // `error` keeps its old text here, so callers must test the pointer, not the message.
  if (!packet) return nullptr;
  char text[128];
  if (packet->m_ActionType != expected) {
    std::snprintf(text, sizeof text, "Malformed packet, expecting ActionType = atResponse [%d] got [%d]\n",
                  static_cast<int>(expected), static_cast<int>(packet->m_ActionType));
    error = text;
    return nullptr;
  }
  T* cast = dynamic_cast<T*>(packet.get());
  if (cast == nullptr) {
    std::snprintf(text, sizeof text, "Mismatched packet type for action id [%d]\n",
                  static_cast<int>(packet->m_ActionID));
    error = text;
    return nullptr;
  }
  error.clear();
  return cast;
}

}  // namespace vantrel
