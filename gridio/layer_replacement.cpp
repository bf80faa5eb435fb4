/*
 * Tracks a pending replacement's phase, target name and descriptor; apart from the destructor's
 * close, nothing here touches a file.
 */
#include "gridio/layer_replacement.h"

#include <unistd.h>

#include <utility>

namespace corvane_gridio {

Replacement::~Replacement() {
  // An unnamed file goes with its last descriptor.
  if (m_UnnamedFd >= 0) ::close(m_UnnamedFd);
}

void Replacement::StartNamed(std::string target, bool made_folder) {
  m_Phase = Phase::kNamed;
  m_Target = std::move(target);
  m_MadeFolder = made_folder;
}

void Replacement::StartUnnamed(int fd, std::string target) {
  m_Phase = Phase::kUnnamed;
  m_Target = std::move(target);
  m_MadeFolder = false;
  m_UnnamedFd = fd;
}

void Replacement::Named() {
  // In any other phase this changes nothing; target and descriptor are kept either way.
  if (m_Phase == Phase::kUnnamed) m_Phase = Phase::kNamed;
}

void Replacement::Finish() {
  // m_UnnamedFd is deliberately not reset: the destructor still needs it to close the file.
  m_Phase = Phase::kNone;
  m_Target.clear();
  m_MadeFolder = false;
}

}  // namespace corvane_gridio
