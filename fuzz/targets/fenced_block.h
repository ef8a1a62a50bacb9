// A block, allocated once, of which only a prefix is open to the code under test during one
// run; the rest stays poisoned, so AddressSanitizer reports any access beyond the prefix as it
// does past the end of a heap block of exactly that size, without a fresh allocation (and its
// page faults) per run.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

class fenced_block {
 public:
  // base and size: a heap block whose size is a multiple of the 8-byte poisoning granule.
  void fence(void* base, size_t size) {
    if (size % 8 != 0) std::abort();
    base_ = static_cast<uint8_t*>(base);
    size_ = size;
    open_ = 0;
    ASAN_POISON_MEMORY_REGION(base_, size_);
  }

  // Opens exactly [0, n) and poisons the rest; only the change from the last prefix is
  // written to the shadow memory.
  uint8_t* open(size_t n) {
    if (n > size_) std::abort();
    if (n > open_) ASAN_UNPOISON_MEMORY_REGION(base_ + open_, n - open_);
    if (n < open_) ASAN_POISON_MEMORY_REGION(base_ + n, ((open_ + 7) & ~size_t(7)) - n);
    open_ = n;
    if (n < size_ && !__asan_address_is_poisoned(base_ + n)) std::abort();
    return base_;
  }

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  size_t open_ = 0;
};
