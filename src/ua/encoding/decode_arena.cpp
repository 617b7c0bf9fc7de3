// SPDX-License-Identifier: MPL-2.0
#include "ua/encoding/decode_arena.h"

#include "ua/encoding/decode_arena_budget.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VARO_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARO_ARENA_ASAN 1
#endif
#endif

#ifdef VARO_ARENA_ASAN
#include <sanitizer/asan_interface.h>
// Memory of a block that holds no live object is poisoned, so that a use after release or a
// read past an object is still caught inside a block.
#define VARO_ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VARO_ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VARO_ARENA_POISON(p, n) ((void)(p), (void)(n))
#define VARO_ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace varo::ua {

struct TuaDecodeArena::Block {
  // Objects still in the block, plus kOpen while the arena hands out of it.
  std::atomic<size_t> live;
  size_t size;  // bytes, this header included
  size_t used;  // bytes handed out, this header included
};

namespace {
// Every object is preceded by the block it lives in (null: its own heap allocation); the
// header keeps the object at the heap's alignment.
constexpr size_t kAlign = 16;
constexpr size_t kHeader = 16;
constexpr size_t RoundUp(size_t n) {
  return (n + kAlign - 1) & ~(kAlign - 1);
}
// What a block's count starts at while the arena still hands out of it: releases cannot bring
// it to 0 before the arena, retiring the block, takes off what it did not hand out.
constexpr size_t kOpen = size_t{1} << 62;

thread_local TuaDecodeArena* tArena = nullptr;
// Who pays for the blocks of the open arena (see decode_arena_budget.h).
thread_local void* tChargeContext = nullptr;
thread_local decode_arena_budget::ChargeFn tCharge = nullptr;

void* HeapObject(size_t aSize) {
  void* m = std::malloc(aSize + kHeader);
  if (m == nullptr) throw std::bad_alloc();
  std::memset(m, 0, sizeof(void*));  // no block
  return static_cast<char*>(m) + kHeader;
}
}  // namespace

TuaDecodeArena::TuaDecodeArena() {
  if (tArena == nullptr) {
    tArena = this;
    fOwner = true;
  }
}

bool decode_arena_budget::Serves(size_t aSize) {
  return tArena != nullptr && aSize <= TuaDecodeArena::kMaxBlock / 4;
}

void decode_arena_budget::ChargeBlocks(void* aContext, ChargeFn aCharge) {
  if (tArena == nullptr) return;
  tChargeContext = aContext;
  tCharge = aCharge;
}

TuaDecodeArena::~TuaDecodeArena() {
  if (!fOwner) return;
  retire();
  tArena = nullptr;
  tChargeContext = nullptr;
  tCharge = nullptr;
}

void* TuaDecodeArena::Allocate(size_t aSize) {
  if (decode_arena_budget::Serves(aSize)) return tArena->take(aSize);
  return HeapObject(aSize);
}

void* TuaDecodeArena::take(size_t aSize) {
  const size_t total = RoundUp(aSize + kHeader);
  if (fBlock == nullptr || fBlock->used + total > fBlock->size) {
    retire();
    constexpr size_t kBlockHeader = RoundUp(sizeof(Block));
    size_t size = fNextSize;
    while (size < kBlockHeader + total) size *= 2;
    if (tCharge != nullptr) tCharge(tChargeContext, size);
    void* m = std::malloc(size);
    if (m == nullptr) throw std::bad_alloc();
    fBlock = new (m) Block{{kOpen}, size, kBlockHeader};
    fNextSize = size * 2 < kMaxBlock ? size * 2 : kMaxBlock;
    VARO_ARENA_POISON(static_cast<char*>(m) + kBlockHeader, size - kBlockHeader);
  }
  char* p = reinterpret_cast<char*>(fBlock) + fBlock->used;
  fBlock->used += total;
  ++fGiven;
  VARO_ARENA_UNPOISON(p, kHeader + aSize);
  std::memcpy(p, &fBlock, sizeof fBlock);
  return p + kHeader;
}

namespace {
void FreeBlock(void* aBlock, size_t aSize) noexcept {
  VARO_ARENA_UNPOISON(aBlock, aSize);
  (void)aSize;
  std::free(aBlock);
}
}  // namespace

void TuaDecodeArena::retire() noexcept {
  if (fBlock == nullptr) return;
  Block* b = fBlock;
  const size_t unused = kOpen - fGiven;
  fBlock = nullptr;
  fGiven = 0;
  if (b->live.fetch_sub(unused, std::memory_order_acq_rel) == unused) FreeBlock(b, b->size);
}

void TuaDecodeArena::Release(void* aObject, size_t aSize) noexcept {
  if (aObject == nullptr) return;
  char* h = static_cast<char*>(aObject) - kHeader;
  Block* b = nullptr;
  std::memcpy(&b, h, sizeof b);
  if (b == nullptr) {
    std::free(h);
    return;
  }
  VARO_ARENA_POISON(aObject, aSize);
  (void)aSize;
  if (b->live.fetch_sub(1, std::memory_order_acq_rel) == 1) FreeBlock(b, b->size);
}

}  // namespace varo::ua
