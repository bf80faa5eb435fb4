#pragma once
// Cell arrays of packets and layers. Their allocator leaves new elements uninitialised on
// resize(n) (value-initialising resize(n, v) still fills), so that decoding or reading a large
// grid writes each cell once instead of zeroing it first.

#include <cstdint>
#include <memory>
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

}  // namespace vantrel
