/*
 * Turns a comma-separated list of IPv4 addresses and networks into base and mask pairs, and tests
 * addresses against them. Parse builds its result in a local filter and assigns it only once every
 * entry has passed. FromEnvironment turns a parse error into an exception, so a mistyped setting
 * cannot pass for an empty list, which admits everyone.
 */
#include "net/address_filter.h"

#include <cstdlib>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace vantrel {
namespace {

// The prefix length after "/": one to two decimal digits, at most 32; -1 otherwise.
int ParsePrefix(const std::string& text) {
  // Two digits at most keep the value below 100, so it cannot overflow; a leading zero is
  // accepted, "08" giving 8.
  if (text.empty() || text.size() > 2) return -1;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value <= 32 ? value : -1;
}

}  // namespace

bool CAddressFilter::Parse(const std::string& text, CAddressFilter* filter, std::string* error) {
  CAddressFilter parsed;
  if (boost::algorithm::trim_copy(text).empty()) {
    *filter = parsed;
    return true;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string entry = boost::algorithm::trim_copy(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (entry.empty()) {
      *error = "an empty entry (two commas, or a comma at an end)";
      return false;
    }
    const std::size_t slash = entry.find('/');
    int prefix = 32;
    if (slash != std::string::npos) {
      prefix = ParsePrefix(entry.substr(slash + 1));
      if (prefix < 0) {
        *error = "\"" + entry + "\" has no network prefix length from 0 to 32 after the \"/\"";
        return false;
      }
    }
    boost::system::error_code bad;
    const boost::asio::ip::address_v4 address =
        boost::asio::ip::make_address_v4(entry.substr(0, slash), bad);
    if (bad) {
      *error = "\"" + entry + "\" is not an IPv4 address (a.b.c.d) or network (a.b.c.d/n)";
      return false;
    }
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    parsed.m_Networks.push_back({address.to_uint() & mask, mask});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *filter = std::move(parsed);
  return true;
}

CAddressFilter CAddressFilter::FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  CAddressFilter filter;
  std::string error;
  if (value != nullptr && !Parse(value, &filter, &error)) {
    throw std::invalid_argument(std::string(name) + "=\"" + value + "\": " + error);
  }
  return filter;
}

bool CAddressFilter::Admits(uint32_t address) const {
  if (m_Networks.empty()) return true;
  for (const Network& network : m_Networks) {
    if ((address & network.mask) == network.base) return true;
  }
  return false;
}

}  // namespace vantrel
