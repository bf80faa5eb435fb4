#pragma once
// Lent cells made a part at a time, the way a layer's copied rows are made while the answer is
// sent. Until a part is filled its bytes are 0xFF, so any byte encoded or sent too early shows.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "protocol/cells.h"
#include "protocol/packets.h"

namespace vantrel {
namespace testing_samples {

class CPartFill : public CLentFill {
 public:
  // Will make `cells`, `part_cells` of them per FillMore.
  CPartFill(std::vector<float> cells, std::size_t part_cells)
      : m_Cells(std::move(cells)), m_Part(part_cells) {
    m_Buffer.resize(m_Cells.size());
    std::memset(m_Buffer.data(), 0xFF, m_Buffer.size() * sizeof(float));
  }

  std::size_t ReadyBytes() const override { return m_Filled * sizeof(float); }
  void FillMore() override {
    if (++m_Calls == m_FailAtCall || m_Failed) {
      m_Failed = true;
      return;
    }
    const std::size_t n = std::min(m_Part, m_Cells.size() - m_Filled);
    std::memcpy(m_Buffer.data() + m_Filled, m_Cells.data() + m_Filled, n * sizeof(float));
    m_Filled += n;
  }
  bool FinishBeforeWaiting() const override { return m_FinishBeforeWaiting; }
  bool Failed() const override { return m_Failed; }

  FloatCells m_Buffer;         // what the runs point into
  std::atomic<int> m_Calls{0};  // FillMore calls so far (read from other threads too)
  bool m_FinishBeforeWaiting = false;  // made from what may change: all before the sender waits
  int m_FailAtCall = 0;                // this FillMore call (1 the first) fails; 0 never
  bool m_Failed = false;

 private:
  std::vector<float> m_Cells;
  std::size_t m_Part;
  std::size_t m_Filled = 0;
};

// A block answer whose cells are `cells`, lent as one run of `*fill` (set here), which makes
// them `part_cells` at a time. With `as_int` they stand for the int32 array (the floats' bits),
// and a small float array follows them on the wire.
inline std::shared_ptr<CVtrPk_BlockOp> PartFilledBlock(const std::vector<float>& cells,
                                                       std::size_t part_cells,
                                                       std::shared_ptr<CPartFill>* fill,
                                                       bool as_int = false) {
  auto block = std::make_shared<CVtrPk_BlockOp>();
  block->m_Signature = g_Signature;
  block->m_ActionID = BlockLoad;
  block->m_ActionType = atResponse;
  block->m_GrdCellType = as_int ? 1 : 2;
  if (as_int) block->m_BlkDataFLT = {7.5f, -1.0f};
  *fill = std::make_shared<CPartFill>(cells, part_cells);
  CLentCells& lent = block->m_BlkLent;
  lent.m_Owner = *fill;
  lent.m_Fill = *fill;
  lent.m_IsInt = as_int;
  lent.m_Count = cells.size();
  lent.m_Runs.push_back({reinterpret_cast<const char*>((*fill)->m_Buffer.data()),
                         cells.size() * sizeof(float)});
  return block;
}

// The same answer with its cells in its own array.
inline std::shared_ptr<CVtrPk_BlockOp> FilledBlock(const std::vector<float>& cells,
                                                   bool as_int = false) {
  std::shared_ptr<CPartFill> unused;
  auto block = PartFilledBlock(cells, 1, &unused, as_int);
  block->m_BlkLent.Clear();
  if (as_int) {
    block->m_BlkDataINT.resize(cells.size());
    std::memcpy(block->m_BlkDataINT.data(), cells.data(), cells.size() * sizeof(float));
  } else {
    block->m_BlkDataFLT.assign(cells.begin(), cells.end());
  }
  return block;
}

}  // namespace testing_samples
}  // namespace vantrel
