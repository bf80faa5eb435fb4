// GDAL's own programs against the real server through the plugin: gdalinfo reports the
// window's geometry, the nodata value and the server's statistics; gdal_translate moves cells
// out of the server and into it unchanged; failures say which grid and why.
#include <cstdio>

#include "tests/gdal_driver/gdal_fixture.h"

namespace vantrel {
namespace gdal_test {
namespace {

// Plain substring search, so a needle also matches where the text goes on after it: "Size is 53,
// 3" would be found in "Size is 53, 37". Callers that need a whole value put its delimiters, such
// as "=" and a newline, into the needle.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Seventeen significant digits are enough to tell any two doubles apart, so equal text means an
// equal value; 0.1 becomes "0.10000000000000001". The statistics checks depend on the driver
// writing its metadata in this same form.
std::string Exact(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// One stored grid and the lines gdalinfo must print for it. `label` becomes part of the test's
// name, so it may hold only letters, digits and underscores; it also names the output files of the
// translate test.
struct TypeCase {
  const char* label;
  GridSpec spec;
  const char* type_text;
  const char* nodata_text;
};

// Odd sizes, so that the driver's blocks do not divide the raster.
const TypeCase kTypes[] = {
    {"float", {2, 37, 53, 1000, 2000, 10}, "Type=Float32", "NoData Value=-3.4028235e+38"},
    {"int", {1, 41, 29, -500.5, 7000.25, 2.5}, "Type=Int32", "NoData Value=-2147483647"},
};

class GdalToolsTest : public GdalDriverTest {};
// Separate from GdalToolsTest because GetParam works only in parameterized tests: each TEST_P here
// runs once per row of kTypes, while the TEST_F tests run once.
class GdalTypesTest : public GdalDriverTest, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(GdalTypesTest, GdalinfoReportsWindowNodataAndServerStatistics) {
  const TypeCase& t = GetParam();
  {
    WriteGrid("g", t.spec);
    auto info = Run("gdalinfo", {Name("g")});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    const GridSpec& s = t.spec;
    EXPECT_TRUE(Contains(info.out, "Driver: CORVANE/")) << info.out;
    EXPECT_TRUE(Contains(info.out, "Size is " + std::to_string(s.cols) + ", " +
                                       std::to_string(s.rows)))
        << info.out;
    char origin[160], pixel[160];
    // GDAL's origin is the upper-left corner but the spec holds the lower-left one, so the grid's
    // height is added: 2000 + 37 * 10 = 2370 for the float case, 7000.25 + 41 * 2.5 = 7102.75 for
    // the integer one. The pixel height is negative because rows run from north to south.
    std::snprintf(origin, sizeof origin, "Origin = (%.15f,%.15f)", s.x_ll,
                  s.y_ll + s.rows * s.cell_size);
    std::snprintf(pixel, sizeof pixel, "Pixel Size = (%.15f,%.15f)", s.cell_size, -s.cell_size);
    EXPECT_TRUE(Contains(info.out, origin)) << info.out;
    EXPECT_TRUE(Contains(info.out, pixel)) << info.out;
    EXPECT_TRUE(Contains(info.out, t.type_text)) << info.out;
    EXPECT_TRUE(Contains(info.out, t.nodata_text)) << info.out;
    EXPECT_TRUE(Contains(info.out, "COORDINATE_SYSTEM=unknown")) << info.out;

    // The band's statistics are the server's, to the last digit.
    auto described = Describe("g");
    ASSERT_EQ(described->m_ErrorCode, ErrNone);
    // These four are looked for in the output of the run without -stats, so the driver has to
    // offer the server's figures as band metadata without being asked to compute any.
    EXPECT_TRUE(Contains(info.out, "STATISTICS_MINIMUM=" + Exact(described->m_StatMin)));
    EXPECT_TRUE(Contains(info.out, "STATISTICS_MAXIMUM=" + Exact(described->m_StatMax)));
    EXPECT_TRUE(Contains(info.out, "STATISTICS_MEAN=" + Exact(described->m_StatMean)));
    EXPECT_TRUE(Contains(info.out, "STATISTICS_STDDEV=" + Exact(described->m_StatStdDev)));
    // With -stats GDAL requests statistics itself; the mean must still be the server's, digit for
    // digit.
    auto stats = Run("gdalinfo", {"-stats", Name("g")});
    ASSERT_EQ(stats.exit_code, 0) << stats.err;
    EXPECT_TRUE(Contains(stats.out, "STATISTICS_MEAN=" + Exact(described->m_StatMean)))
        << stats.out;

    // Opening set the server's window from the grid.
    auto window = Ask(std::make_shared<CVtrPk_AccWndGet>(), AccWndGet);
    ASSERT_EQ(window->m_ErrorCode, ErrNone);
    EXPECT_EQ(window->m_GrdCountY, s.rows);
    EXPECT_EQ(window->m_GrdCountX, s.cols);
    EXPECT_DOUBLE_EQ(window->m_CoordXLL, s.x_ll);
    EXPECT_DOUBLE_EQ(window->m_CoordYLL, s.y_ll);
  }
}

TEST_F(GdalToolsTest, AssignedCoordinateSystemIsReported) {
  WriteGrid("g", kTypes[0].spec);
  // The grid was written without a projection, so the name found below can only come from the open
  // option.
  auto info = Run("gdalinfo", {"-oo", "A_SRS=EPSG:32633", Name("g")});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_TRUE(Contains(info.out, "WGS 84 / UTM zone 33N")) << info.out;
  EXPECT_FALSE(Contains(info.out, "COORDINATE_SYSTEM=unknown")) << info.out;
}

TEST_F(GdalToolsTest, RootListsItsGridsAsSubdatasets) {
  WriteGrid("alpha", kTypes[0].spec);
  WriteGrid("beta", kTypes[0].spec);
  // A folder without a grid.tif must not be listed. With two real grids, the absence of a third
  // subdataset entry shows that nothing else slipped in.
  boost::filesystem::create_directories(m_Root + "/not_a_grid");
  auto info = Run("gdalinfo", {Name()});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  // The "=" and the newline pin the whole value, and leaving out the index keeps the check
  // independent of the order in which the grids are listed.
  EXPECT_TRUE(Contains(info.out, "=" + Name("alpha") + "\n")) << info.out;
  EXPECT_TRUE(Contains(info.out, "=" + Name("beta") + "\n")) << info.out;
  EXPECT_FALSE(Contains(info.out, "not_a_grid")) << info.out;
  EXPECT_FALSE(Contains(info.out, "SUBDATASET_3_NAME")) << info.out;

  // Host and port left out come from CORVANE_HOST and CORVANE_PORT.
  const std::map<std::string, std::string> defaults = {
      {"CORVANE_HOST", "127.0.0.1"}, {"CORVANE_PORT", std::to_string(m_Options.port)}};
  // The names listed must still carry the full host and port, since they are compared with Name(),
  // even though the request gave neither.
  auto listed = Run("gdalinfo", {"CORVANE:"}, defaults);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(Contains(listed.out, "=" + Name("alpha") + "\n")) << listed.out;
  // Empty host, empty port, then the grid: the colons keep their places when a field is left out.
  auto opened = Run("gdalinfo", {"CORVANE:::beta"}, defaults);
  ASSERT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_TRUE(Contains(opened.out, "GRID=beta")) << opened.out;
}

TEST_F(GdalToolsTest, LongRootListingNamesEveryGridOnceWithItsDescription) {
  // Copies of one small grid file, under names that sort otherwise than they count.
  const int count = 2500;
  WriteGrid("g0", {1, 2, 2, 0, 0, 1});
  for (int i = 1; i < count; ++i) {
    boost::filesystem::create_directories(m_Root + "/g" + std::to_string(i));
    boost::filesystem::copy_file(m_Root + "/g0/grid.tif",
                                 m_Root + "/g" + std::to_string(i) + "/grid.tif");
  }
  auto info = Run("gdalinfo", {Name()});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_TRUE(Contains(info.out, "GRID_COUNT=" + std::to_string(count))) << info.err;
  // SUBDATASET_i_NAME and SUBDATASET_i_DESC for i = 1 .. count, each naming the same grid, and
  // every grid named once.
  std::map<std::string, int> named;
  for (int i = 1; i <= count; ++i) {
    const std::string key = "SUBDATASET_" + std::to_string(i);
    // The "_NAME=" suffix is needed for the search to be exact: "SUBDATASET_1" alone would also
    // match SUBDATASET_10 and SUBDATASET_1000.
    const std::size_t at = info.out.find(key + "_NAME=");
    ASSERT_NE(at, std::string::npos) << key;
    // 6 is the length of "_NAME=". For i = 12 the key has 13 characters, so the value begins 19
    // past the match and runs to the end of the line.
    const std::size_t begin = at + key.size() + 6;
    const std::string name = info.out.substr(begin, info.out.find('\n', begin) - begin);
    // rfind with position 0 can match only at the start, which makes this a prefix test. It must
    // stop the test on failure, because the substr below relies on the prefix being there.
    ASSERT_EQ(name.rfind(Name() + ":g", 0), 0u) << name;
    const std::string grid = name.substr(Name().size() + 1);
    ++named[grid];
    EXPECT_TRUE(Contains(info.out, key + "_DESC=grid " + grid + " on 127.0.0.1:")) << key;
  }
  // The loop ran `count` times, so `count` distinct keys mean that no grid was named twice.
  EXPECT_EQ(named.size(), static_cast<std::size_t>(count));
  EXPECT_FALSE(Contains(info.out, "SUBDATASET_" + std::to_string(count + 1) + "_NAME"));
}

TEST_P(GdalTypesTest, TranslateFromServerGivesTheCellsOfABlockLoad) {
  struct BlockCase {
    const char* label;
    std::vector<std::string> options;
  };
  // With 16 x 8 blocks both rasters end in partial blocks: 53 columns are 3 * 16 + 5 and 37 rows
  // are 4 * 8 + 5. The last case asks for blocks wider than either raster.
  const BlockCase blocks[] = {
      {"default blocks", {}},
      {"small blocks with edges", {"-oo", "BLOCKXSIZE=16", "-oo", "BLOCKYSIZE=8"}},
      {"one row", {"-oo", "BLOCKXSIZE=1000", "-oo", "BLOCKYSIZE=1"}},
  };
  const TypeCase& t = GetParam();
  WriteGrid("g", t.spec);
  {
    for (const BlockCase& b : blocks) {
      SCOPED_TRACE(std::string(t.label) + ", " + b.label);
      // `b` is a reference into `blocks`, so the pointer difference is the case's index and each
      // case gets its own file, such as float0.tif. Iterating by value would break this.
      const std::string out = m_Temp.Sub(std::string(t.label) + std::to_string(&b - blocks) + ".tif");
      std::vector<std::string> args = b.options;
      args.insert(args.end(), {"-q", Name("g"), out});
      auto run = Run("gdal_translate", args);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      int rows = 0, cols = 0;
      double gt[6];
      // If the file does not open, `rows` and `cols` stay 0 and `gt` stays unset; the size
      // assertions stop the test before `gt` is read.
      const std::vector<double> file = ReadRaster(out, &rows, &cols, gt);
      ASSERT_EQ(rows, t.spec.rows);
      ASSERT_EQ(cols, t.spec.cols);
      EXPECT_DOUBLE_EQ(gt[0], t.spec.x_ll);
      EXPECT_DOUBLE_EQ(gt[3], t.spec.y_ll + t.spec.rows * t.spec.cell_size);
      // Missing cells are compared like any others, so the file must hold the server's own missing
      // value and not some other nodata number.
      const std::vector<double> server = ServerBlock("g", 0, 0, rows, cols);
      EXPECT_EQ(FirstDifference(file, server), -1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CellTypes, GdalTypesTest, ::testing::ValuesIn(kTypes),
                         [](const ::testing::TestParamInfo<TypeCase>& info) {
                           return std::string(info.param.label);
                         });

// `spec.type` is the cell type expected on the server, while `file_type` is how the source file
// stores its cells; the two need not be the same width.
struct PushCase {
  const char* label;
  GridSpec spec;
  GDALDataType file_type;
  double nodata;  // the source file's own nodata value
};
// Neither nodata value can be mistaken for data: integer fixture cells lie between -60 and 139,
// float ones well above zero. The server's integer missing value does not fit in an Int16, so the
// push has to translate nodata and not just copy it.
const PushCase kPushes[] = {
    {"float_with_its_own_nodata", {2, 30, 45, 300000, 5000000, 25}, GDT_Float32, -9999},
    {"int16_as_integer_cells", {1, 33, 20, 10, 20, 1}, GDT_Int16, -32768},
};

class GdalPushTest : public GdalDriverTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(GdalPushTest, TranslateIntoServerStoresTheSourceCells) {
  const PushCase& p = GetParam();
  {
    const std::string in = m_Temp.Sub("in.tif");
    WriteRaster(in, p.spec, p.nodata, p.file_type);
    auto run = Run("gdal_translate", {"-q", "-of", "CORVANE", in, Name("pushed")});
    ASSERT_EQ(run.exit_code, 0) << run.err;

    auto described = Describe("pushed");
    ASSERT_EQ(described->m_ErrorCode, ErrNone);
    EXPECT_EQ(described->m_GrdCellType, p.spec.type);
    EXPECT_EQ(described->m_GrdCountY, p.spec.rows);
    EXPECT_EQ(described->m_GrdCountX, p.spec.cols);
    EXPECT_DOUBLE_EQ(described->m_CoordXLL, p.spec.x_ll);
    EXPECT_DOUBLE_EQ(described->m_CoordYLL, p.spec.y_ll);
    // The source's nodata cells arrive as missing cells, every other cell as it was.
    std::vector<double> expected;
    // FixtureCell gives the server's missing value, not `p.nodata`. Cell (0, 9), where 27 % 11 is
    // 5, is -9999 or -32768 in the source but must be read back as missing.
    for (int r = 0; r < p.spec.rows; ++r)
      for (int c = 0; c < p.spec.cols; ++c) expected.push_back(FixtureCell(p.spec.type, r, c));
    EXPECT_EQ(FirstDifference(ServerBlock("pushed", 0, 0, p.spec.rows, p.spec.cols), expected),
              -1);

    // A second push onto the same name is refused and leaves the grid as it is.
    auto again = Run("gdal_translate", {"-q", "-of", "CORVANE", in, Name("pushed")});
    EXPECT_NE(again.exit_code, 0);
    EXPECT_TRUE(Contains(again.err, "grid 'pushed'")) << again.err;
    EXPECT_TRUE(Contains(again.err, "already exists")) << again.err;
    EXPECT_EQ(FirstDifference(ServerBlock("pushed", 0, 0, p.spec.rows, p.spec.cols), expected),
              -1);

    // A raster of another geometry than the window in force is refused, and no grid is left.
    GridSpec other = p.spec;
    // One more column with the same corner, cell size and rows, so only the width disagrees with
    // the window left by the first push. The new grid name rules out a refusal for an existing
    // grid.
    other.cols += 1;
    const std::string wide = m_Temp.Sub("wide.tif");
    WriteRaster(wide, other);
    auto refused = Run("gdal_translate", {"-q", "-of", "CORVANE", wide, Name("wide")});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_TRUE(Contains(refused.err, "does not match the server's access window")) << refused.err;
    EXPECT_EQ(Describe("wide")->m_ErrorCode, ErrGridCannotFind);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, GdalPushTest, ::testing::ValuesIn(kPushes),
                         [](const ::testing::TestParamInfo<PushCase>& info) {
                           return std::string(info.param.label);
                         });

TEST_F(GdalToolsTest, FailuresNameTheGridAndWhatWentWrong) {
  WriteGrid("inside", {2, 20, 20, 0, 0, 10});
  WriteGrid("outside", {2, 20, 20, 5000, 5000, 10});
  // This has to come before the cases below: the window then covers 0 to 200 on both axes, and
  // "outside", which starts at 5000, misses it.
  ASSERT_EQ(Run("gdalinfo", {Name("inside")}).exit_code, 0);  // sets the window
  const uint16_t silent = testing_support::FreeLoopbackPort();
  struct FailureCase {
    std::vector<std::string> args;
    std::vector<std::string> said;
  };
  // Each row holds the gdalinfo arguments and the fragments its error output must contain.
  // Fragments are searched for one by one, so their order and the words between them are free.
  const FailureCase failures[] = {
      {{Name("terain")},
       {"grid 'terain'", "not found under the server's root (ErrGridCannotFind)"}},
      {{Name("outside")}, {"grid 'outside'", "does not overlap the server's access window"}},
      {{"CORVANE:127.0.0.1:" + std::to_string(silent) + ":inside"},
       {"grid 'inside' on 127.0.0.1:" + std::to_string(silent)}},
      {{"CORVANE:127.0.0.1:99999:inside"}, {"not a number from 1 to 65535"}},
      {{"-oo", "TIMEOUT=soon", Name("inside")}, {"TIMEOUT=soon"}},
      {{"-oo", "A_SRS=nowhere", Name("inside")}, {"A_SRS=nowhere"}},
  };
  for (const FailureCase& f : failures) {
    // The trace shows only the last argument, the dataset name, so the two -oo cases carry the
    // same trace and are told apart by the fragment that failed.
    SCOPED_TRACE(f.args.back());
    auto run = Run("gdalinfo", f.args);
    EXPECT_NE(run.exit_code, 0);
    for (const std::string& part : f.said) EXPECT_TRUE(Contains(run.err, part)) << run.err;
  }
}

}  // namespace
}  // namespace gdal_test
}  // namespace vantrel
