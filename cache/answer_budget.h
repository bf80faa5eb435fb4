#pragma once
// The memory held by answers not yet sent: cells lent from cached layers (which a layer that
// changes leaves to them) and the answers' own cell arrays alike. Each answer that carries cells
// is charged their bytes before it is made and keeps the charge until it is destroyed, sent or
// not (a stalled reader's answer goes with its connection at the idle timeout). The budget is
// VTR_ANSWER_BUDGET_MB, by default the RAM ceiling (VTR_RAM_CEILING_MB). Used on the event-loop
// thread; a charge may be let go from any thread.

#include <cstdint>
#include <memory>

namespace vantrel {

class CAnswerBudget {
 public:
  CAnswerBudget() = delete;

  // A charge of `bytes`, let go when the last copy of the returned pointer is destroyed (keep
  // it in the answer's m_Hold). Null, charging nothing, when answers in flight hold bytes
  // already and these would take them beyond the budget. An answer while none is in flight is
  // always admitted, so that a lone request of any size is served as before.
  static std::shared_ptr<const void> Charge(uint64_t bytes);
  // Bytes charged to answers in flight now.
  static uint64_t HeldBytes();
  // The budget in bytes.
  static uint64_t BudgetBytes();
  // Replaces the budget (tests); 0 goes back to the setting.
  static void SetBudgetBytes(uint64_t bytes);
};

// The bytes of `rows` x `columns` 4-byte cells: 0 when either is negative, the largest value
// when the product does not fit.
uint64_t CellBytes(int64_t rows, int64_t columns);

}  // namespace vantrel
