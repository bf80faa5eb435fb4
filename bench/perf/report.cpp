/*
 * Reads memory figures from /proc and turns the collected results into a printed table and a JSON
 * file. Both outputs take their derived values from the same helpers, so they agree on the
 * hollow-to-solid ratio and the memory budget. A zero in the memory figures marks a case that was
 * not run, and its section is then left out or written as null.
 */
#include "bench/perf/report.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace vantrel {
namespace perf {
namespace {

// Returns the first figure whose name starts with `prefix`, or null; the pointer refers into
// `figures` and is valid only as long as that vector is unchanged.
const CFigure* Find(const std::vector<CFigure>& figures, const std::string& prefix) {
  for (const CFigure& f : figures) {
    if (f.name.compare(0, prefix.size(), prefix) == 0) return &f;
  }
  return nullptr;
}

// Hollow block throughput over solid block throughput (both against the server), 0 if absent.
double HollowOverSolid(const std::vector<CFigure>& figures) {
  // These texts must match the case names given by the benchmark; a renamed case, or one filtered
  // out by --only, turns the result into 0.
  const CFigure* hollow = Find(figures, "BlockLoad 1024x1024 float32, hollow");
  const CFigure* solid = Find(figures, "BlockLoad 1024x1024 float32, solid");
  return hollow && solid && solid->server > 0 ? hollow->server / solid->server : 0;
}

// The budget for the peak: the process as it was before any cells were read, the cached layer
// and two responses' cells. (The layer takes the place of one of the cache's up-front memory
// holders, whose memory the allocator may keep for reuse rather than return.)
double BudgetKiB(const CMemoryFigure& m) {
  // For a 4096 x 4096 float grid the layer and each response are 65536 KiB, so the budget is the
  // base plus 192 MiB.
  return m.rss_base_kib + m.layer_kib + 2 * m.response_kib;
}

// Puts a backslash before quotes and backslashes so that names can stand inside JSON strings: a"b
// becomes a\"b.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// Takes the first line that starts with `field`; the colon belongs in the argument, as it keeps a
// name from matching a longer one.
double StatusKiB(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) != 0) continue;
    // Extraction skips the padding before the number and stops at the unit after it.
    std::istringstream value(line.substr(length));
    double kib = 0;
    value >> kib;
    return kib;
  }
  return 0;
}

bool ResetPeak(pid_t pid) {
  // "5" to clear_refs resets the peak resident set size to the current one.
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  // The text may only reach the stream's buffer here; the flush hands it to the kernel, so a
  // refusal shows in the stream state returned below.
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

void PrintTable(const std::vector<CFigure>& figures, const CMemoryFigure& memory,
                const std::string& placement) {
  std::printf("\n%-38s %11s %12s %12s %7s %7s\n", "case", "bytes/exch.", "server",
              "baseline", "ratio", "rounds");
  for (const CFigure& f : figures) {
    // The ratio is shown as a percentage of the baseline: 300 against 400 prints 75%.
    std::printf("%-38s %11.0f %12.1f %12.1f %6.0f%% %7d  %s\n", f.name.c_str(),
                f.bytes_per_exchange, f.server, f.baseline, 100 * f.ratio(), f.rounds,
                f.unit.c_str());
  }
  std::printf("\nplacement: %s\n", placement.c_str());
  // Prints 0.00 when either block load was not measured.
  std::printf("hollow BlockLoad / solid BlockLoad (server figures): %.2f\n",
              HollowOverSolid(figures));
  // The upload size is set only after the refused case has run, so it doubles as the sign that its
  // figures exist.
  if (memory.upload_kib > 0) {
    std::printf("refused GridWrite server memory: VmRSS %.0f MiB before the uploads, %.0f MiB "
                "after them (one upload's cells: %.0f MiB)\n",
                memory.refused_rss_before_kib / 1024, memory.refused_rss_after_kib / 1024,
                memory.upload_kib / 1024);
  }
  // Without a peak there was no whole-grid load to report, so this paragraph must stay last in the
  // function.
  if (memory.peak_kib <= 0) return;
  std::printf("GridLoad server memory: VmRSS %.0f MiB after the window, before any cells (the "
              "cache's memory taken up front), %.0f MiB with the layer cached; VmHWM during the "
              "timed loads %.0f MiB%s, %.0f MiB over the base; budget (base + %.0f MiB layer + "
              "2 x %.0f MiB response) %.0f MiB\n",
              memory.rss_base_kib / 1024, memory.rss_before_kib / 1024, memory.peak_kib / 1024,
              memory.peak_reset ? "" : " (peak over the whole life: reset refused)",
              (memory.peak_kib - memory.rss_base_kib) / 1024, memory.layer_kib / 1024,
              memory.response_kib / 1024, BudgetKiB(memory) / 1024);
}

bool WriteJson(const std::string& file, const std::vector<CFigure>& figures,
               const CMemoryFigure& memory, const std::string& placement) {
  std::ofstream out(file);
  // The object is built in pieces: every section before the grid-load memory ends with its own
  // comma, and that last section closes the object. A new section therefore belongs before it.
  out << "{\n  \"placement\": \"" << Escape(placement) << "\",\n  \"figures\": [\n";
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const CFigure& f = figures[i];
    out << "    {\"case\": \"" << Escape(f.name) << "\", \"unit\": \"" << f.unit
        << "\", \"bytes_per_exchange\": " << f.bytes_per_exchange << ", \"server\": " << f.server
        << ", \"baseline\": " << f.baseline << ", \"ratio\": " << f.ratio()
        << ", \"rounds\": " << f.rounds << "}" << (i + 1 < figures.size() ? "," : "") << "\n";
  }
  out << "  ],\n  \"hollow_over_solid_block_load\": " << HollowOverSolid(figures) << ",\n";
  // The key is left out entirely when the case was not run, unlike the grid-load key, which is
  // then null.
  if (memory.upload_kib > 0) {
    out << "  \"refused_upload_memory_kib\": {\"rss_before\": " << memory.refused_rss_before_kib
        << ", \"rss_after\": " << memory.refused_rss_after_kib
        << ", \"upload\": " << memory.upload_kib << "},\n";
  }
  if (memory.peak_kib <= 0) {  // the whole-grid load was not measured
    out << "  \"grid_load_memory_kib\": null\n}\n";
    return static_cast<bool>(out);
  }
  out << "  \"grid_load_memory_kib\": {\"rss_base\": " << memory.rss_base_kib
      << ", \"rss_before\": " << memory.rss_before_kib
      << ", \"peak\": " << memory.peak_kib << ", \"peak_reset\": "
      << (memory.peak_reset ? "true" : "false") << ", \"layer\": " << memory.layer_kib
      << ", \"response\": " << memory.response_kib << ", \"budget\": " << BudgetKiB(memory)
      << "}\n}\n";
  return static_cast<bool>(out);
}

}  // namespace perf
}  // namespace vantrel
