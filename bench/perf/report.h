#pragma once
// What corvane_bench measured and how it is shown: one row per figure beside its baseline, the
// server's memory during the whole-grid load, the printed table and the JSON file; and the
// reading of a process's memory figures from /proc.

#include <sys/types.h>

#include <string>
#include <vector>

namespace vantrel {
namespace perf {

// One figure: the server's median and the baseline's median in the same unit.
struct CFigure {
  std::string name;
  std::string unit;        // "exchanges/s" or "MiB/s"
  double bytes_per_exchange;  // request plus response frame bytes
  double server;
  double baseline;
  int rounds;  // timed rounds behind each median
  double ratio() const { return baseline > 0 ? server / baseline : 0; }
};

// The servers' resident memory around the timed whole-grid loads and refused uploads.
struct CMemoryFigure {
  double rss_base_kib = 0;    // VmRSS once the window is made, before any cells are read: the
                              // cache's memory is taken up front, and the layer takes a part of it
  double rss_before_kib = 0;  // VmRSS with the layer cached, before the timed loads
  double peak_kib = 0;        // VmHWM after them
  bool peak_reset = false;    // the peak was reset before them (else it covers the whole life)
  double layer_kib = 0;       // the cached layer's cells
  double response_kib = 0;    // one response's cells
  // The hollow server's VmRSS before and after the refused whole-grid uploads, and the cells
  // of one such upload.
  double refused_rss_before_kib = 0;
  double refused_rss_after_kib = 0;
  double upload_kib = 0;
};

// The value in KiB of field `field` (e.g. "VmHWM:") of /proc/PID/status; 0 when unreadable.
double StatusKiB(pid_t pid, const char* field);

// Resets the peak resident size of process `pid` (VmHWM) to its current size; false when the
// kernel refuses.
bool ResetPeak(pid_t pid);

// Prints the table of figures with their ratios, the memory figure, the derived checks and
// where the processes ran (`placement`).
void PrintTable(const std::vector<CFigure>& figures, const CMemoryFigure& memory,
                const std::string& placement);

// Writes the same as JSON; false when the file cannot be written.
bool WriteJson(const std::string& file, const std::vector<CFigure>& figures,
               const CMemoryFigure& memory, const std::string& placement);

}  // namespace perf
}  // namespace vantrel
