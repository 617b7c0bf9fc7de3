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
#pragma once

#include <cstddef>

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

  // Memory for one object: from the thread's open arena, else from the heap.
  static void* Allocate(size_t aSize);
  // Gives back memory from Allocate (any thread).
  static void Release(void* aObject, size_t aSize) noexcept;

 private:
  struct Block;
  void* take(size_t aSize);
  void retire() noexcept;

  bool fOwner = false;
  Block* fBlock = nullptr;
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
