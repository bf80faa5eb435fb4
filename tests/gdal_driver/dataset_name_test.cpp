// The driver's dataset names: host, port and grid, the defaults standing in for what is left
// out, and the names it refuses.
#include <gtest/gtest.h>

#include "gdal_driver/dataset_name.h"

namespace vantrel {
namespace gdal_driver {
namespace {

// Table-driven checks of how a dataset name is split into host, port and grid, and of how one is
// put together. Each row of the table feeds ParseDatasetName a name with two defaults and holds
// either the three parts expected back or a refusal, and one loop runs them all. A second test
// sends a name made by FormatDatasetName back through the parser, so the two functions have to
// agree on the syntax.
struct NameCase {
  const char* name;
  const char* default_host;
  // Text rather than a number, so a default can be malformed too: the row with "port" expects a
  // refusal.
  const char* default_port;
  bool ok;
  const char* host;
  int port;
  const char* grid;
};

// A lone field is the grid ("CORVANE:terrain"), while two fields are host and port with an empty
// grid ("CORVANE:h:65535"). An empty field keeps its place and takes the default.
const NameCase kCases[] = {
    {"CORVANE:127.0.0.1:7100:terrain", nullptr, nullptr, true, "127.0.0.1", 7100, "terrain"},
    {"corvane:example.org:9000:sub/dem", nullptr, nullptr, true, "example.org", 9000, "sub/dem"},
    {"CORVANE:h:1:a:b", nullptr, nullptr, true, "h", 1, "a:b"},  // the grid keeps its colons
    {"CORVANE:h:65535", nullptr, nullptr, true, "h", 65535, ""},  // the root's list
    {"CORVANE:terrain", nullptr, nullptr, true, "127.0.0.1", 7100, "terrain"},
    {"CORVANE:terrain", "10.0.0.5", "7200", true, "10.0.0.5", 7200, "terrain"},
    {"CORVANE:::terrain", "10.0.0.5", "7200", true, "10.0.0.5", 7200, "terrain"},
    {"CORVANE::7300:terrain", "10.0.0.5", "7200", true, "10.0.0.5", 7300, "terrain"},
    {"CORVANE:other::terrain", "10.0.0.5", "7200", true, "other", 7200, "terrain"},
    {"CORVANE:", nullptr, nullptr, true, "127.0.0.1", 7100, ""},
    {"CORVANE:h:0:g", nullptr, nullptr, false, "", 0, ""},
    {"CORVANE:h:65536:g", nullptr, nullptr, false, "", 0, ""},
    {"CORVANE:h:71x0:g", nullptr, nullptr, false, "", 0, ""},
    {"CORVANE:h:-1:g", nullptr, nullptr, false, "", 0, ""},
    {"CORVANE:terrain", nullptr, "port", false, "", 0, ""},
    {"GTIFF:/tmp/x.tif", nullptr, nullptr, false, "", 0, ""},
    {"CORVANE", nullptr, nullptr, false, "", 0, ""},
};

TEST(DatasetNameTest, SplitsHostPortAndGrid) {
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.name);
    DatasetName parsed;
    std::string error;
    const bool ok = ParseDatasetName(c.name, c.default_host, c.default_port, &parsed, &error);
    ASSERT_EQ(ok, c.ok) << error;
    // A refused name has to come with a message. Its parts are not compared, so the blanks and
    // zeros in those rows are fillers.
    if (!ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.grid, c.grid);
  }
}

TEST(DatasetNameTest, FormattedNamesParseBack) {
  // The grid holds a colon on purpose: the name parses back because whatever follows the port's
  // colon belongs to the grid.
  const std::string name = FormatDatasetName("10.1.2.3", 7101, "sub/g:1");
  EXPECT_EQ(name, "CORVANE:10.1.2.3:7101:sub/g:1");
  DatasetName parsed;
  std::string error;
  ASSERT_TRUE(ParseDatasetName(name, nullptr, nullptr, &parsed, &error)) << error;
  EXPECT_EQ(parsed.host, "10.1.2.3");
  EXPECT_EQ(parsed.port, 7101);
  EXPECT_EQ(parsed.grid, "sub/g:1");
  // An empty grid drops its colon as well, which gives the two-field form that the table reads as
  // the root.
  EXPECT_EQ(FormatDatasetName("h", 1, ""), "CORVANE:h:1");
}

}  // namespace
}  // namespace gdal_driver
}  // namespace vantrel
