// SPDX-License-Identifier: MPL-2.0
// How the binary decoder pays for what it takes from the decode arena: the arena's blocks are
// charged to the memory budget of the decoder that opened the arena, whole (object headers
// and unused space included), and the objects in them are not charged again one by one.
#pragma once

#include <cstddef>

#include "ua/encoding/decode_arena.h"

namespace varo::ua::decode_arena_budget {

using ChargeFn = void (*)(void* aContext, size_t aBytes);

// Whether an object of aSize made now on this thread comes from an open decode arena.
inline bool Serves(size_t aSize) {
  return TuaDecodeArena::Serves(aSize);
}
// From now until the thread's open arena closes, aCharge(aContext, bytes) is called before
// the arena takes a block of that many bytes (it may raise; no block is taken then).
void ChargeBlocks(void* aContext, ChargeFn aCharge);

}  // namespace varo::ua::decode_arena_budget
