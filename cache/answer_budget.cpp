#include "cache/answer_budget.h"

#include <malloc.h>

#include <atomic>
#include <limits>

#include "cache/cache_state.h"

namespace vantrel {
namespace {

std::atomic<uint64_t> g_HeldBytes{0};
std::atomic<uint64_t> g_BudgetOverride{0};

// Freed memory the heap keeps for the next requests (the threshold main gives the allocator).
constexpr std::size_t kKeptFreeBytes = std::size_t{256} << 20;
// Answers smaller than this leave too little behind to look at the heap for.
constexpr uint64_t kLargeAnswerBytes = uint64_t{1} << 20;

// Gives freed memory back to the system when the heap keeps more than kKeptFreeBytes of it:
// answers let go one after another leave holes that the allocator's own trimming, which only
// looks at the top of the heap, never returns.
void ReturnFreedMemory() {
  if (mallinfo2().fordblks > kKeptFreeBytes) malloc_trim(kKeptFreeBytes);
}

uint64_t SettingBytes() {
  static const uint64_t bytes = uint64_t{SettingMB("VTR_ANSWER_BUDGET_MB", RamCeilingMB())} << 20;
  return bytes;
}

}  // namespace

std::shared_ptr<const void> CAnswerBudget::Charge(uint64_t bytes) {
  const uint64_t budget = BudgetBytes();
  const uint64_t held = g_HeldBytes.load();
  if (held > 0 && (bytes > budget || held > budget - bytes)) return nullptr;
  g_HeldBytes += bytes;
  return std::shared_ptr<const void>(new uint64_t(bytes), [](const uint64_t* charged) {
    g_HeldBytes -= *charged;
    // The answer's cells went before its charge (the charge is a member of the packet's base).
    if (*charged >= kLargeAnswerBytes) ReturnFreedMemory();
    delete charged;
  });
}

uint64_t CAnswerBudget::HeldBytes() { return g_HeldBytes.load(); }

uint64_t CAnswerBudget::BudgetBytes() {
  const uint64_t override_bytes = g_BudgetOverride.load();
  return override_bytes != 0 ? override_bytes : SettingBytes();
}

void CAnswerBudget::SetBudgetBytes(uint64_t bytes) { g_BudgetOverride = bytes; }

uint64_t CellBytes(int64_t rows, int64_t columns) {
  if (rows <= 0 || columns <= 0) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const auto r = static_cast<uint64_t>(rows), c = static_cast<uint64_t>(columns);
  if (r > kMax / 4 / c) return kMax;
  return r * c * 4;
}

}  // namespace vantrel
