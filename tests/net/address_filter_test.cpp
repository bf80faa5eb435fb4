// The allow-list settings: which entries parse, and which addresses they admit.
#include "net/address_filter.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

namespace vantrel {
namespace {

// Checks how allow-list text becomes a filter and what that filter admits. Parse reports a bad
// setting through its result and an error text, while FromEnvironment reads a variable and throws
// instead. Addresses are compared as 32-bit numbers, which this helper makes from dotted text; it
// throws on malformed text, so a mistyped table row fails the test.
uint32_t Address(const char* text) { return boost::asio::ip::make_address_v4(text).to_uint(); }

TEST(AddressFilterTest, AdmitsTheAddressesOfItsEntries) {
  const struct {
    const char* setting;
    const char* address;
    bool admitted;
  } cases[] = {
      {"", "203.0.113.9", true},                 // unset: any address
      {"  ", "203.0.113.9", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"192.168.1.77/24", "192.168.1.3", true},  // host bits beyond the prefix do not matter
      {"192.168.1.77/24", "192.168.2.3", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"127.0.0.1/32", "127.0.0.1", true},
      {" 127.0.0.1 , 10.1.0.0/16 ", "10.1.200.3", true},
      {" 127.0.0.1 , 10.1.0.0/16 ", "10.2.0.1", false},
      {"255.255.255.255", "255.255.255.255", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("[") + c.setting + "] " + c.address);
    CAddressFilter filter;
    std::string error;
    ASSERT_TRUE(CAddressFilter::Parse(c.setting, &filter, &error)) << error;
    EXPECT_EQ(filter.Admits(Address(c.address)), c.admitted);
  }
}

TEST(AddressFilterTest, RejectsEntriesThatAreNoAddressOrNetwork) {
  // One bad or empty entry refuses the whole setting, even next to a good one, as in the trailing
  // comma after 127.0.0.1.
  for (const char* setting : {"10.0.0.300", "10.0.0", "localhost", "::1", "10.0.0.0/33",
                              "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "/8", "127.0.0.1,",
                              ",127.0.0.1", "127.0.0.1,,10.0.0.1", "127.0.0.1 10.0.0.1"}) {
    SCOPED_TRACE(setting);
    CAddressFilter filter;
    std::string error;
    EXPECT_FALSE(CAddressFilter::Parse(setting, &filter, &error));
    EXPECT_FALSE(error.empty());
    // A new filter admits every address, so this shows that Parse left it alone; callers have to
    // check the result before using the filter.
    EXPECT_TRUE(filter.AdmitsAll()) << "a refused setting changed the filter";
  }
}

TEST(AddressFilterTest, AnInvalidSettingNamesTheVariableAndTheEntry) {
  // The first entry is good, so the message has to name the one that failed.
  setenv("VTR_TEST_ALLOW", "127.0.0.1, 10.0.0.300", 1);
  try {
    CAddressFilter::FromEnvironment("VTR_TEST_ALLOW");
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("VTR_TEST_ALLOW"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("10.0.0.300"), std::string::npos) << e.what();
  }
  // Removing the variable sets up the last check, that an unset one admits all, and keeps it from
  // later tests.
  unsetenv("VTR_TEST_ALLOW");
  EXPECT_TRUE(CAddressFilter::FromEnvironment("VTR_TEST_ALLOW").AdmitsAll());
}

}  // namespace
}  // namespace vantrel
