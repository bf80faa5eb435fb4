#pragma once
// Cell arrays of packets and layers. Their allocator leaves new elements uninitialised on
// resize(n) (value-initialising resize(n, v) still fills), so that decoding or reading a large
// grid writes each cell once instead of zeroing it first.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vantrel {

template <class T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  using std::allocator<T>::allocator;
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using IntCells = std::vector<int32_t, DefaultInitAllocator<int32_t>>;
using FloatCells = std::vector<float, DefaultInitAllocator<float>>;

// Makes the cells of lent runs that are not there yet when the packet is answered (rows whose
// missing cells are copied with another value), in wire order and a part at a time, so that
// sending can start while later parts are still being made. Parts may be made long after the
// answer, on the event loop between other requests or on a sender thread while the event loop
// serves them: what they are made from must stay as it was until then (the owner's lease sees
// to that), and a part must touch nothing but the fill's own memory and what it is made from.
class CLentFill {
 public:
  virtual ~CLentFill() = default;
  // Bytes of the runs together, counted in wire order from the first, that hold their cells.
  virtual std::size_t ReadyBytes() const = 0;
  // Makes the next part of the runs hold their cells; at least one byte when any is left,
  // unless it fails.
  virtual void FillMore() = 0;
  // True when the parts are made from what another request may change (a stored file rather
  // than cells held under a lease): then the sender makes every part before it waits for the
  // peer, that is before any other request is served, so the answer holds the cells of one
  // moment.
  virtual bool FinishBeforeWaiting() const { return false; }
  // True once a part could not be made: the cells of the answer cannot be completed, and it must
  // not be taken for whole (the sender ends the connection instead).
  virtual bool Failed() const { return false; }
};

// Cells a packet sends from memory it does not own, such as rows of a cached layer: runs of
// 4-byte cells in wire order. `m_Owner` keeps that memory alive and unchanged for as long as the
// packet holds it. While set, the runs stand on the wire for the packet's array of their kind,
// which is then left empty.
struct CLentCells {
  struct CRun {
    const char* data;
    std::size_t bytes;
  };
  std::shared_ptr<const void> m_Owner;
  // Set when some runs get their cells only as they are sent; null when every run holds them.
  std::shared_ptr<CLentFill> m_Fill;
  std::vector<CRun> m_Runs;
  std::size_t m_Count = 0;  // cells in all runs together
  bool m_IsInt = false;     // the runs hold int32 cells; float32 otherwise

  // True when the runs stand for the array of int32 (`is_int`) or float32 cells.
  bool StandsFor(bool is_int) const { return m_Owner != nullptr && m_IsInt == is_int; }
  // Makes every run hold its cells; throws std::runtime_error when the fill fails.
  void FillAll() const {
    if (m_Fill == nullptr) return;
    while (m_Fill->ReadyBytes() < m_Count * 4) {
      m_Fill->FillMore();
      if (m_Fill->Failed()) throw std::runtime_error("lent cells could not be made");
    }
  }
  // Lets go of the runs and of their owner.
  void Clear() { *this = CLentCells(); }
};

}  // namespace vantrel
