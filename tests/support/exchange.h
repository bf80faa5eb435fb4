#pragma once
// One request sent to a running server through the client library, for test fixtures.

#include <string>

#include <gtest/gtest.h>

#include "client/client.h"

namespace vantrel {
namespace testing_support {

// The server's answer to `request`; fails the calling test (and gives an empty answer) when the
// exchange does not complete.
inline PacketPtr ExchangeOrFail(const ClientOptions& options, const CVtrPacket& request) {
  CVtrClient client(options);
  PacketPtr response;
  std::string error;
  EXPECT_TRUE(client.Exchange(request, &response, &error)) << error;
  return response;
}

}  // namespace testing_support
}  // namespace vantrel
