#pragma once
// The archive in which one packet travels: a binary archive at library version 9 with 32-bit
// int and long, little-endian, holding one polymorphic shared pointer to CVtrPacket. Written
// and read directly from its bytes, driven by one registry table of the packet classes.

#include <cstddef>
#include <string>

#include "protocol/packet.h"

namespace vantrel {

// Appends the archive of `packet` (may be null: the empty-pointer archive) to `*out`.
// Throws std::runtime_error when the packet's class is not registered, and std::length_error
// when a text or array has more than 2^32 - 1 elements; in both cases nothing is appended.
void EncodePacket(const CVtrPacket* packet, std::string* out);

// The exact number of bytes EncodePacket writes for `packet` (may be null). Throws as
// EncodePacket does.
std::size_t EncodedSize(const CVtrPacket* packet);

// Convenience: the archive of `packet` as a new string.
std::string EncodePacket(const PacketPtr& packet);

// Decodes exactly one archive from `data[0, size)`. On success returns true and stores the packet
// (empty for the empty-pointer archive) in `*packet`. On any fault returns false, leaves `*packet`
// unchanged and explains in `*error`. Never reads past `size`; never allocates more than the
// input can hold.
bool DecodePacket(const char* data, std::size_t size, PacketPtr* packet, std::string* error);

}  // namespace vantrel
