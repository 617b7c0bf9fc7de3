// SPDX-License-Identifier: MPL-2.0
// Reads arbitrary text as component text into a tree shaped like the explorer's data file.
// Whatever the reader accepts must write out and read back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/core/component_sample.h"
#include "core/component_text.h"

using namespace varo;
using namespace varo::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  sample::TSampleData first;
  try {
    ReadComponentText(text, first);
  } catch (const EComponentTextError&) {
    return 0;
  }
  const std::string written = WriteComponentText(first);
  sample::TSampleData second;
  ReadComponentText(written, second);
  if (WriteComponentText(second) != written) std::abort();
  return 0;
}
