// The progress bar of pull and push.
#include "client/cli_progress.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace vantrel {
namespace cli {

// Redraws a one-line bar in place on standard error; whether it shows is settled once here, and
// Update feeds it directly or through the callback from Of.
Progress::Progress(const CliContext& context, std::string label)
    : m_Label(std::move(label)), m_Shown(!context.quiet && isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() {
  if (m_Shown && m_Drawn) std::cerr << "\n";
}

void Progress::Update(long long done, long long total) {
  if (!m_Shown || total <= 0) return;
  // Rounds down, so 199 of 200 gives 99 and 100 appears only once `done` reaches `total`; a larger
  // `done` stays at 100.
  const int percent = static_cast<int>(100 * std::min(done, total) / total);
  // m_Percent starts at -1, so a first call at 0% still draws.
  if (percent == m_Percent) return;
  m_Percent = percent;
  const int width = 40;
  const int filled = width * percent / 100;
  std::cerr << "\r" << m_Label << " [" << std::string(filled, '#')
            << std::string(width - filled, ' ') << "] " << percent << "%" << std::flush;
  m_Drawn = true;
}

ExchangeProgress Progress::Of(bool receiving) {
  if (!m_Shown) return {};
  return [this, receiving](bool in, std::size_t done, std::size_t total) {
    // Reports for the other direction are dropped, since their totals would make the bar jump.
    if (in == receiving) Update(static_cast<long long>(done), static_cast<long long>(total));
  };
}

}  // namespace cli
}  // namespace vantrel
