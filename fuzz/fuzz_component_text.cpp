// SPDX-License-Identifier: MPL-2.0
// Reads arbitrary text as component text into a tree shaped like the explorer's data file.
// Whatever the reader accepts must write out and read back; from the second writing on the
// text must stay the same (the first may still lose a float below the format's last decimal,
// which reads back as 0 and is then left out as the default).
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
  sample::TSampleData second, third;
  ReadComponentText(WriteComponentText(first), second);
  const std::string written = WriteComponentText(second);
  ReadComponentText(written, third);
  if (WriteComponentText(third) != written) std::abort();
  return 0;
}
