#pragma once
// Which IPv4 peers a setting admits: a list of addresses and networks, such as
// "127.0.0.1, 10.0.0.0/8". An empty list admits every address.

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

class CAddressFilter {
 public:
  // Admits every address.
  CAddressFilter() = default;

  // Parses `text`: entries "a.b.c.d" or "a.b.c.d/n" (n from 0 to 32) separated by commas, blanks
  // around an entry ignored; host bits beyond a network's prefix are ignored. Empty (or blank)
  // text admits every address. False, with the offending entry and why in *error, when an entry
  // is not valid; *filter is then unchanged.
  static bool Parse(const std::string& text, CAddressFilter* filter, std::string* error);

  // The filter that environment variable `name` sets (every address when it is unset). Raises
  // std::invalid_argument naming the variable, its value and the offending entry when the value
  // is not valid.
  static CAddressFilter FromEnvironment(const char* name);

  // True when no entry limits the addresses.
  bool AdmitsAll() const { return m_Networks.empty(); }
  // True when `address` (host byte order) lies in one of the entries, or when there are none.
  bool Admits(uint32_t address) const;

 private:
  struct Network {
    uint32_t base;  // host byte order, host bits cleared
    uint32_t mask;
  };
  std::vector<Network> m_Networks;
};

}  // namespace vantrel
