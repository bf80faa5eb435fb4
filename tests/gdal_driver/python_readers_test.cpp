// A server grid read through the plugin by rasterio and by QGIS (headless), as analysts open it:
// the geometry is the window's and the cells of a block are those of a BlockLoad.
#include <cstdlib>
#include <sstream>

#include "tests/gdal_driver/gdal_fixture.h"

namespace vantrel {
namespace gdal_test {
namespace {

struct Reader {
  const char* label;
  const char* module;  // imported to tell whether the reader is installed
  const char* script;
};

const Reader kReaders[] = {
    {"rasterio", "rasterio", "read_with_rasterio.py"},
    {"qgis", "qgis.core", "read_with_qgis.py"},
};

class PythonReadersTest : public GdalDriverTest, public ::testing::WithParamInterface<Reader> {
 protected:
  testing_support::RunResult Python(const std::vector<std::string>& args) {
    boost::filesystem::create_directories(m_Temp.Sub("home"));
    boost::filesystem::create_directories(m_Temp.Sub("xdg"));
    boost::filesystem::permissions(m_Temp.Sub("xdg"), boost::filesystem::owner_all);
    return Run("python3", args,
               {{"QT_QPA_PLATFORM", "offscreen"},
                {"HOME", m_Temp.Sub("home")},
                {"XDG_RUNTIME_DIR", m_Temp.Sub("xdg")},
                {"PYTHONDONTWRITEBYTECODE", "1"}});
  }
};

TEST_P(PythonReadersTest, ReadsTheCellsOfABlockLoad) {
  const Reader& reader = GetParam();
  auto probe = Python({"-c", std::string("import ") + reader.module});
  if (probe.exit_code != 0) {
    GTEST_SKIP() << reader.module << " is not installed for /usr/bin/python3 (scripts/test.sh "
                 << "installs it): " << probe.err;
  }
  const GridSpec spec{2, 37, 53, 1000, 2000, 10};
  WriteGrid("g", spec);
  // A block away from the corners, holding missing cells.
  const int row = 9, col = 13, rows = 11, cols = 9;
  auto run = Python({std::string(CORVANE_GDAL_TEST_SCRIPTS) + "/" + reader.script, Name("g"),
                     std::to_string(row), std::to_string(col), std::to_string(rows),
                     std::to_string(cols)});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  std::istringstream lines(run.out);
  std::string header;
  std::getline(lines, header);
  std::istringstream fields(header);
  int width = 0, height = 0;
  fields >> width >> height;
  EXPECT_EQ(width, spec.cols) << header;
  EXPECT_EQ(height, spec.rows) << header;
  EXPECT_NE(header.find("1000.0"), std::string::npos) << header;  // x of the west edge
  EXPECT_NE(header.find("2370.0"), std::string::npos) << header;  // y of the north edge

  std::vector<double> cells;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    cells.push_back(line == "nodata" ? static_cast<double>(kMissingFloat)
                                     : std::strtod(line.c_str(), nullptr));
  }
  const std::vector<double> server = ServerBlock("g", row, col, rows, cols);
  int missing = 0;
  for (double v : server) missing += v == kMissingFloat ? 1 : 0;
  EXPECT_GT(missing, 0);  // the block shows how missing cells come out too
  EXPECT_EQ(FirstDifference(cells, server), -1) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Readers, PythonReadersTest, ::testing::ValuesIn(kReaders),
                         [](const ::testing::TestParamInfo<Reader>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
}  // namespace gdal_test
}  // namespace vantrel
