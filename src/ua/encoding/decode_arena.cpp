// SPDX-License-Identifier: MPL-2.0
#include "ua/encoding/decode_arena.h"

#include "ua/encoding/decode_arena_budget.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace varo::ua {

struct TuaDecodeArena::Block {
  // Objects still in the block, plus kOpen while the arena hands out of it.
  std::atomic<size_t> live;
  size_t size;  // bytes, this header included
};

// Takes the thread's run off its block when the thread ends; from then on the thread's
// releases go to their blocks one by one.
struct TuaDecodeArenaRunCloser {
  TuaDecodeArenaRunCloser() = default;
  TuaDecodeArenaRunCloser(const TuaDecodeArenaRunCloser&) = delete;
  TuaDecodeArenaRunCloser& operator=(const TuaDecodeArenaRunCloser&) = delete;
  ~TuaDecodeArenaRunCloser();
  bool fArmed = false;
};

namespace {
constexpr size_t RoundUp(size_t n, size_t aAlign) {
  return (n + aAlign - 1) & ~(aAlign - 1);
}
// What a block's count starts at while the arena still hands out of it: releases cannot bring
// it to 0 before the arena, retiring the block, takes off what it did not hand out.
constexpr size_t kOpen = size_t{1} << 62;

// Who pays for the blocks of the open arena (see decode_arena_budget.h).
thread_local void* tChargeContext = nullptr;
thread_local decode_arena_budget::ChargeFn tCharge = nullptr;

// A thread keeps a run only between the first use of its closer (which registers the closer's
// destructor for the thread's end) and the end.
thread_local TuaDecodeArenaRunCloser tRunCloser;
thread_local bool tRunsClosed = false;

void* HeapObject(size_t aSize, size_t aHeader) {
  void* m = std::malloc(aSize + aHeader);
  if (m == nullptr) throw std::bad_alloc();
  std::memset(m, 0, sizeof(void*));  // no block
  return static_cast<char*>(m) + aHeader;
}

void FreeBlock(void* aBlock, size_t aSize) noexcept {
  VARO_ARENA_UNPOISON(aBlock, aSize);
  (void)aSize;
  std::free(aBlock);
}
}  // namespace

TuaDecodeArenaRunCloser::~TuaDecodeArenaRunCloser() {
  if (fArmed) TuaDecodeArena::endRun();
  tRunsClosed = true;
}

TuaDecodeArena::TuaDecodeArena() {
  if (tOpen == nullptr) {
    tOpen = this;
    fOwner = true;
  }
}

void decode_arena_budget::ChargeBlocks(void* aContext, ChargeFn aCharge) {
  if (!TuaDecodeArena::Serves(0)) return;
  tChargeContext = aContext;
  tCharge = aCharge;
}

TuaDecodeArena::~TuaDecodeArena() {
  if (!fOwner) return;
  retire();
  tOpen = nullptr;
  tChargeContext = nullptr;
  tCharge = nullptr;
}

void* TuaDecodeArena::allocateSlow(size_t aSize) {
  if (Serves(aSize)) return tOpen->take(aSize);
  return HeapObject(aSize, kHeader);
}

void* TuaDecodeArena::take(size_t aSize) {
  const size_t total = Slot(aSize);
  if (total > static_cast<size_t>(fEnd - fNext)) {
    retire();
    constexpr size_t kBlockHeader = RoundUp(sizeof(Block), kAlign);
    size_t size = fNextSize;
    while (size < kBlockHeader + total) size *= 2;
    if (tCharge != nullptr) tCharge(tChargeContext, size);
    void* m = std::malloc(size);
    if (m == nullptr) throw std::bad_alloc();
    fBlock = new (m) Block{{kOpen}, size};
    fNext = static_cast<char*>(m) + kBlockHeader;
    fEnd = static_cast<char*>(m) + size;
    fNextSize = size * 2 < kMaxBlock ? size * 2 : kMaxBlock;
    VARO_ARENA_POISON(fNext, size - kBlockHeader);
  }
  return Allocate(aSize);
}

void TuaDecodeArena::retire() noexcept {
  if (fBlock == nullptr) return;
  Block* b = fBlock;
  const size_t unused = kOpen - fGiven;
  fBlock = nullptr;
  fNext = fEnd = nullptr;
  fGiven = 0;
  if (b->live.fetch_sub(unused, std::memory_order_acq_rel) == unused) FreeBlock(b, b->size);
}

void TuaDecodeArena::endRun() noexcept {
  Block* b = tRun.block;
  if (b == nullptr) return;
  const size_t n = tRun.count;
  tRun = Run{};
  if (b->live.fetch_sub(n, std::memory_order_acq_rel) == n) FreeBlock(b, b->size);
}

void TuaDecodeArena::releaseSlow(void* aObject, size_t aSize) noexcept {
  char* h = static_cast<char*>(aObject) - kHeader;
  Block* b = nullptr;
  std::memcpy(&b, h, sizeof b);
  if (b == nullptr) {
    std::free(h);
    return;
  }
  VARO_ARENA_POISON(aObject, aSize);
  (void)aSize;
  endRun();
  if (!tRunsClosed) {
    tRunCloser.fArmed = true;
    tRun = Run{b, 1};
    return;
  }
  if (b->live.fetch_sub(1, std::memory_order_acq_rel) == 1) FreeBlock(b, b->size);
}

}  // namespace varo::ua
