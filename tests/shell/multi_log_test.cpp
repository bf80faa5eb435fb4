/*
 * Checks the log that writes to the console and to a file: the layout of its time stamp, the text
 * each target receives, and which file is opened. Most tests write inside an inner block, so that
 * the log is destroyed before the file is read back, while one reads after an explicit flush.
 * Stamps are masked before exact comparisons because they change from run to run. Tests of the
 * fallback file first move the process into a temporary folder, as log.txt is opened relative to
 * it.
 */
#include "shell/multi_log.h"

#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/server_process.h"

namespace vantrel {
namespace {

using testing_support::TempDir;

// Yields an empty string for a missing file, and reads in binary so that newlines are compared as
// written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces every "2011-Aug-23 09:05:07 | " prefix by "<T> | " so that entries compare exactly.
std::string MaskStamps(const std::string& text) {
  static const std::regex stamp(
      "\\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\\d{2} \\d{2}:\\d{2}:\\d{2} \\| ");
  return std::regex_replace(text, stamp, "<T> | ");
}

// Runs the test body with the process in another working folder.
class ScopedWorkingFolder {
 public:
  // The old folder is saved in the initialiser, before the change. The working folder belongs to
  // the whole process, so it must be put back even when an assertion leaves the test early; the
  // destructor does that.
  explicit ScopedWorkingFolder(const std::string& folder)
      : m_Previous(boost::filesystem::current_path()) {
    boost::filesystem::current_path(folder);
  }
  ~ScopedWorkingFolder() { boost::filesystem::current_path(m_Previous); }

 private:
  boost::filesystem::path m_Previous;
};

TEST(LogTimeStampTest, IsTheLocalTimeInTheFixedEnglishLayout) {
  const std::time_t before = std::time(nullptr);
  const std::string stamp = LogTimeStamp();
  const std::time_t after = std::time(nullptr);
  // The stamp has 20 characters and the " | " after it 3, so continuation lines indented by
  // kLogPrefixWidth line up with the entry's text.
  ASSERT_EQ(stamp.size() + 3, kLogPrefixWidth) << stamp;

  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm parsed{};
  // "%3c" stores three characters without a terminator; the zeroed fourth element supplies it for
  // the comparison with the month names.
  char month[4] = {};
  ASSERT_EQ(std::sscanf(stamp.c_str(), "%4d-%3c-%2d %2d:%2d:%2d", &parsed.tm_year, month,
                        &parsed.tm_mday, &parsed.tm_hour, &parsed.tm_min, &parsed.tm_sec),
            6)
      << stamp;
  // std::tm counts years from 1900, so 2011 becomes 111, and months from 0.
  parsed.tm_year -= 1900;
  parsed.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string(month) == months[i]) parsed.tm_mon = i;
  }
  ASSERT_GE(parsed.tm_mon, 0) << stamp;
  // A negative value makes mktime work out daylight saving itself; with 0 the result would be an
  // hour off in summer and miss the bounds below.
  parsed.tm_isdst = -1;
  const std::time_t read_back = std::mktime(&parsed);
  EXPECT_GE(read_back, before) << stamp;
  EXPECT_LE(read_back, after) << stamp;
}

class MultiLogTest : public ::testing::Test {
 protected:
  TempDir m_Dir;
  std::string LogPath() const { return m_Dir.Sub("kestovan_log.txt"); }
};

TEST_F(MultiLogTest, WritesPrefixTextAndSuffixToBothTargets) {
  struct Case {
    const char* name;
    std::string text;
    bool time_stamp;
    bool new_line;
    std::string expected;
  };
  // The NUL case passes the length 12 (4 + 1 + 7) because a plain literal would end at the NUL
  // before the log saw it. The log itself has to stop there.
  const Case cases[] = {
      {"empty text", "", true, true, "<T> | \n"},
      {"no stamp", "plain", false, true, "plain\n"},
      {"no newline", "open", true, false, "<T> | open"},
      {"bare", "bare", false, false, "bare"},
      {"continuation line", "first\nsecond", true, true, "<T> | first\nsecond\n"},
      {"text ends at NUL", std::string("kept\0dropped", 12), false, true, "kept\n"},
  };
  for (const Case& c : cases) {
    // Each case gets a file of its own, since a shared one would collect the entries of the
    // earlier cases.
    const std::string path = m_Dir.Sub(std::string(c.name) + ".txt");
    ::testing::internal::CaptureStdout();
    {
      CMultiLog log(true, true, path);
      ASSERT_TRUE(log.FileIsOpen());
      log.Log(c.text, c.time_stamp, c.new_line);
    }
    const std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(MaskStamps(console), c.expected) << c.name;
    EXPECT_EQ(MaskStamps(ReadFile(path)), c.expected) << c.name;
    // The stamp on both targets is the same one.
    EXPECT_EQ(console, ReadFile(path)) << c.name;
  }
}

TEST_F(MultiLogTest, ConsoleAndFileEntriesGoToOneTargetEach) {
  ::testing::internal::CaptureStdout();
  {
    CMultiLog log(true, true, LogPath());
    // The file may receive text that the console never shows, such as the separator line, and the
    // other way round; the order of the entries within the file is kept.
    log.LogFile("\n" + std::string(5, '='), false, true);
    log.LogConsole("console only", true, true);
    log.LogFile("file only", true, false);
  }
  EXPECT_EQ(MaskStamps(::testing::internal::GetCapturedStdout()), "<T> | console only\n");
  EXPECT_EQ(MaskStamps(ReadFile(LogPath())), "\n=====\n<T> | file only");
}

TEST_F(MultiLogTest, ConsoleFlagFalseSilencesTheConsoleOnly) {
  ::testing::internal::CaptureStdout();
  {
    CMultiLog log(false, true, LogPath());
    log.Log("to file", false, true);
    log.LogConsole("nowhere", false, true);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(ReadFile(LogPath()), "to file\n");
}

TEST_F(MultiLogTest, FileFlagFalseOpensNoFile) {
  // Makes a stray fallback log.txt land in m_Dir, where the last check would find it.
  ScopedWorkingFolder cwd(m_Dir.path());
  ::testing::internal::CaptureStdout();
  {
    CMultiLog log(true, false, LogPath());
    EXPECT_FALSE(log.FileIsOpen());
    log.Log("console", false, true);
    log.LogFile("dropped", false, true);
    log.Flush();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "console\n");
  EXPECT_FALSE(boost::filesystem::exists(LogPath()));
  EXPECT_FALSE(boost::filesystem::exists(m_Dir.Sub("log.txt")));
}

TEST_F(MultiLogTest, SecondLogAppendsToTheFirst) {
  // The pointer goes out of scope at the end of each pass, so the second log opens a file that the
  // first has finished with.
  for (const char* run : {"first run", "second run"}) {
    std::shared_ptr<IVtrLog> log = CreateLog(false, true, LogPath());
    ASSERT_TRUE(log);
    log->Log(run, false, true);
  }
  EXPECT_EQ(ReadFile(LogPath()), "first run\nsecond run\n");
}

TEST_F(MultiLogTest, EntriesReachTheFileOnFlush) {
  CMultiLog log(false, true, LogPath());
  log.Log("pending", false, true);
  log.Flush();
  // The log is still open here, so the text can only have arrived through Flush or an earlier
  // write, not through the destructor.
  EXPECT_EQ(ReadFile(LogPath()), "pending\n");
}

TEST_F(MultiLogTest, FallsBackToLogTxtInTheWorkingFolder) {
  ScopedWorkingFolder cwd(m_Dir.path());
  const std::string requested = m_Dir.Sub("missing/kestovan_log.txt");
  {
    CMultiLog log(false, true, requested);
    EXPECT_TRUE(log.FileIsOpen());
    // FileName keeps reporting the requested path even though the entries go to log.txt.
    EXPECT_EQ(log.FileName(), requested);
    log.Log("fallback entry", false, true);
  }
  EXPECT_EQ(ReadFile(m_Dir.Sub("log.txt")), "fallback entry\n");
  EXPECT_FALSE(boost::filesystem::exists(requested));
}

TEST_F(MultiLogTest, EmptyNameMeansLogTxt) {
  ScopedWorkingFolder cwd(m_Dir.path());
  {
    std::shared_ptr<IVtrLog> log = CreateLog(false, true, "");
    ASSERT_TRUE(log);
    log->Log("default name", false, true);
  }
  EXPECT_EQ(ReadFile(m_Dir.Sub("log.txt")), "default name\n");
}

TEST_F(MultiLogTest, CreateLogIsEmptyWhenNoFileCanBeOpened) {
  // A working folder that has been removed: even "log.txt" cannot be created there.
  const std::string gone = m_Dir.Sub("gone");
  boost::filesystem::create_directory(gone);
  ScopedWorkingFolder cwd(gone);
  // Linux lets an empty folder be removed while it is the working folder; relative names can then
  // no longer be created, which defeats the fallback.
  boost::filesystem::remove(gone);
  EXPECT_FALSE(CreateLog(true, true, m_Dir.Sub("missing/kestovan_log.txt")));
}

}  // namespace
}  // namespace vantrel
