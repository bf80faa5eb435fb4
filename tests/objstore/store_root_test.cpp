/*
 * Runs a table of root paths through `ParseStoreRoot`, comparing bucket and prefix on success and
 * requiring a message on failure, then checks which paths `IsStoreRoot` accepts.
 */
#include <gtest/gtest.h>

#include "objstore/object_store.h"

namespace vantrel::objstore {
namespace {

// `bucket` and `prefix` are read only when `ok` is true.
struct RootCase {
  const char* root;
  bool ok;
  const char* bucket;
  const char* prefix;
};

TEST(StoreRoot, ParsesBucketAndPrefix) {
  // Trailing slashes are dropped, so `team/a//` gives `team/a`, but an empty, `.` or `..` segment
  // inside the path is refused.
  const RootCase cases[] = {
      {"/vsis3/grids", true, "grids", ""},
      {"/vsis3/grids/", true, "grids", ""},
      {"/vsis3/grids/team/a", true, "grids", "team/a"},
      {"/vsis3/grids/team/a//", true, "grids", "team/a"},
      {"/vsis3/", false, "", ""},
      {"/vsis3//x", false, "", ""},
      {"/vsis3/grids/a//b", false, "", ""},
      {"/vsis3/grids/../other", false, "", ""},
      {"/vsis3/grids/a/./b", false, "", ""},
      {"/data/grids", false, "", ""},
  };
  for (const RootCase& c : cases) {
    StoreAddress address;
    std::string error;
    EXPECT_EQ(ParseStoreRoot(c.root, &address, &error), c.ok) << c.root << ": " << error;
    if (c.ok) {
      EXPECT_EQ(address.bucket, c.bucket) << c.root;
      EXPECT_EQ(address.prefix, c.prefix) << c.root;
    } else {
      EXPECT_FALSE(error.empty()) << c.root;
    }
  }
  // Both slashes of `/vsis3/` are required.
  EXPECT_TRUE(IsStoreRoot("/vsis3/x"));
  EXPECT_FALSE(IsStoreRoot("/vsis3"));
  EXPECT_FALSE(IsStoreRoot("vsis3/x"));
}

}  // namespace
}  // namespace vantrel::objstore
