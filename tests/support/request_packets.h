#pragma once
// Request packets as tests, benchmarks and the fuzz seeds build them: the header fields of a
// request, and a block request (header only: it needs nothing but the protocol's packets).

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/packets.h"

namespace vantrel {
namespace testing_support {

// `packet` made a request of action `id` with the protocol signature and `client_text`.
template <class T>
std::shared_ptr<T> AsRequest(std::shared_ptr<T> packet, ActionID id, const std::string& client_text) {
  packet->m_Signature = g_Signature;
  packet->m_ClientText = client_text;
  packet->m_ActionID = id;
  packet->m_ActionType = atRequest;
  return packet;
}

// A fresh request of `T`.
template <class T>
std::shared_ptr<T> Request(ActionID id, const std::string& client_text) {
  return AsRequest(std::make_shared<T>(), id, client_text);
}

// A block of `rows` x `cols` cells of `cell_type` on `grid` from window row `row`, column `col`,
// with the client's missing values; no action set and no cells.
inline std::shared_ptr<CVtrPk_BlockOp> BlockPacket(const std::string& grid, int32_t cell_type,
                                                   int32_t row, int32_t col, int32_t rows,
                                                   int32_t cols, int32_t missing_int,
                                                   float missing_float) {
  auto packet = std::make_shared<CVtrPk_BlockOp>();
  packet->m_GridName = grid;
  packet->m_GrdCellType = cell_type;
  packet->m_BlkMinY = row;
  packet->m_BlkMaxX = col;
  packet->m_GrdCountY = rows;
  packet->m_GrdCountX = cols;
  packet->m_MissingINT = missing_int;
  packet->m_MissingFLT = missing_float;
  return packet;
}

}  // namespace testing_support
}  // namespace vantrel
