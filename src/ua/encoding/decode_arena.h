// SPDX-License-Identifier: MPL-2.0
// Where the objects of a decoded message live. A message of ten thousand values is tens of
// thousands of small objects (data values, variants, structures) that are made together and
// usually released together; taking each from the heap on its own costs more than decoding
// it. While a decoder reads a message it opens a TuaDecodeArena on its thread, and the
// classes that declare VARO_UA_ARENA_ALLOCATED take their memory from the arena's blocks
// instead, by bumping a pointer.
//
// Ownership does not change: every object is still owned by its std::unique_ptr and released
// one by one, from any thread. A block counts the objects it still holds and goes back to the
// heap with the last of them (a block is never reused while any object in it lives, so a value
// kept for long keeps its block, at most kMaxBlock bytes). Outside an open arena, or for an
// object larger than a quarter of a block, the object comes from the heap as before.
//
// Releases come in runs: a message is mostly released whole, by one thread, in about the
// order it was made. A thread therefore counts the objects it releases from one block and
// takes the run off the block's shared count at once, when it releases an object of another
// block or when the thread ends. A thread thus keeps at most one block a while longer than
// the objects in it need.
#pragma once

#include <cstddef>
#include <cstring>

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

// The decode arena of the calling thread, open for the object's lifetime unless one is open
// already (nested decoders share the outer one). The objects it gave out outlive it.
class TuaDecodeArena {
 public:
  TuaDecodeArena();
  ~TuaDecodeArena();
  TuaDecodeArena(const TuaDecodeArena&) = delete;
  TuaDecodeArena& operator=(const TuaDecodeArena&) = delete;

  // First and largest block size; blocks double from the first up to the largest.
  static constexpr size_t kFirstBlock = 1024;
  static constexpr size_t kMaxBlock = 64 * 1024;
  // Largest object an open arena serves.
  static constexpr size_t kMaxObject = kMaxBlock / 4;

  // Whether an object of aSize made now on this thread comes from an open arena.
  static bool Serves(size_t aSize) { return tOpen != nullptr && aSize <= kMaxObject; }

  // Memory for one object: from the thread's open arena, else from the heap.
  static void* Allocate(size_t aSize) {
    TuaDecodeArena* a = tOpen;
    if (a != nullptr && aSize <= kMaxObject) {
      const size_t total = Slot(aSize);
      if (total <= static_cast<size_t>(a->fEnd - a->fNext)) {
        char* p = a->fNext;
        a->fNext += total;
        ++a->fGiven;
        VARO_ARENA_UNPOISON(p, kHeader + aSize);
        std::memcpy(p, &a->fBlock, sizeof a->fBlock);
        return p + kHeader;
      }
    }
    return allocateSlow(aSize);
  }
  // Gives back memory from Allocate (any thread).
  static void Release(void* aObject, size_t aSize) noexcept {
    if (aObject == nullptr) return;
    Block* b = nullptr;
    std::memcpy(&b, static_cast<char*>(aObject) - kHeader, sizeof b);
    if (b != nullptr && b == tRun.block) {
      VARO_ARENA_POISON(aObject, aSize);
      ++tRun.count;
      return;
    }
    releaseSlow(aObject, aSize);
  }

 private:
  struct Block;
  // The objects of one block the thread released and did not yet take off its count.
  struct Run {
    Block* block;
    size_t count;
  };
  // Every object is preceded by the block it lives in (null: its own heap allocation); the
  // header keeps the object at the heap's alignment.
  static constexpr size_t kAlign = 16;
  static constexpr size_t kHeader = 16;
  static constexpr size_t Slot(size_t aSize) { return (aSize + kHeader + kAlign - 1) & ~(kAlign - 1); }

  static void* allocateSlow(size_t aSize);
  static void releaseSlow(void* aObject, size_t aSize) noexcept;
  // Takes the thread's run off its block's count.
  static void endRun() noexcept;
  friend struct TuaDecodeArenaRunCloser;
  void* take(size_t aSize);
  void retire() noexcept;

  static inline constinit thread_local TuaDecodeArena* tOpen = nullptr;
  static inline constinit thread_local Run tRun{nullptr, 0};

  bool fOwner = false;
  Block* fBlock = nullptr;
  char* fNext = nullptr;  // free space of fBlock
  char* fEnd = nullptr;
  size_t fGiven = 0;  // objects handed out of fBlock
  size_t fNextSize = kFirstBlock;
};

}  // namespace varo::ua

// Class-specific allocation through the decode arena; put it in the public part of a class.
#define VARO_UA_ARENA_ALLOCATED                                                             \
  static void* operator new(std::size_t aSize) { return ::varo::ua::TuaDecodeArena::Allocate(aSize); } \
  static void operator delete(void* aObject, std::size_t aSize) noexcept {                  \
    ::varo::ua::TuaDecodeArena::Release(aObject, aSize);                                   \
  }
