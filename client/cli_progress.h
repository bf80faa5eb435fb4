#pragma once
// A progress bar on standard error, drawn only when standard error is a terminal and the user
// did not ask for quiet (--quiet).

#include <string>

#include "client/cli_commands.h"
#include "client/client.h"

namespace vantrel {
namespace cli {

class Progress {
 public:
  Progress(const CliContext& context, std::string label);
  ~Progress();  // ends the bar's line when one was drawn
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // `done` of `total` (rows, bytes, anything); redrawn only when the percentage changes.
  void Update(long long done, long long total);
  // The progress of one exchange's transfer in the direction that carries the cells; empty when
  // no bar is shown. Must not outlive this object.
  ExchangeProgress Of(bool receiving);

 private:
  std::string m_Label;
  bool m_Shown;
  bool m_Drawn = false;
  int m_Percent = -1;
};

}  // namespace cli
}  // namespace vantrel
