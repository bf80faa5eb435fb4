#pragma once
// Shared set-up of the cache tests: a log that keeps its entries, a free-memory figure chosen by
// the test, and a clean cache and window before and after each test.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache/layer_cache.h"
#include "shell/multi_log.h"
#include "storage/gio.h"

namespace vantrel {
namespace testing_support {

// Keeps every entry; counts flushes.
class CaptureLog : public IVtrLog {
 public:
  struct Entry {
    std::string text;
    bool time_stamp;
    bool new_line;
  };
  void Log(std::string text, bool time_stamp, bool new_line) override {
    entries.push_back({std::move(text), time_stamp, new_line});
  }
  void LogConsole(std::string text, bool time_stamp, bool new_line) override {
    Log(std::move(text), time_stamp, new_line);
  }
  void LogFile(std::string text, bool time_stamp, bool new_line) override {
    Log(std::move(text), time_stamp, new_line);
  }
  void Flush() override { flushed_after.push_back(entries.size()); }

  // Texts of the entries that begin with `prefix`.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const Entry& e : entries) {
      if (e.text.compare(0, prefix.size(), prefix) == 0) found.push_back(e.text);
    }
    return found;
  }

  std::vector<Entry> entries;
  std::vector<size_t> flushed_after;  // entry count at each flush
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CGIO facade(&log);
    (void)facade;
    CLayerCache::SetAvailableRamSource([this] { return ram_mb; });
    CLayerCache::ClearCache();
    CGIO::AccessWindow() = CGridWindow();
    unsetenv("VTR_RAM_CEILING_MB");
  }
  void TearDown() override {
    CLayerCache::ClearCache();
    CGIO::AccessWindow() = CGridWindow();
    CLayerCache::SetAvailableRamSource(nullptr);
    CGIO facade(nullptr);
    (void)facade;
    unsetenv("VTR_RAM_CEILING_MB");
    CGIO::RootFolder().clear();
  }

  // Installs a window of rows x cols unit cells without the raster library.
  static void UseWindow(int32_t rows, int32_t cols) {
    CGridWindow& w = CGIO::AccessWindow();
    w.m_CellSize = 1;
    w.m_Rows = rows;
    w.m_Cols = cols;
    w.m_Box[2] = cols;
    w.m_Box[3] = rows;
  }

  static std::string Filler(int i) { return "f_i_l_l_e_r__g_r_i_d_" + std::to_string(i); }

  // Names in the cache, in key order.
  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& entry : CLayerCache::Entries()) names.push_back(entry.first);
    return names;
  }

  CaptureLog log;
  uint32_t ram_mb = 0;
};

}  // namespace testing_support
}  // namespace vantrel
