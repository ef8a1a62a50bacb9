// What the stub prints on the wire, carriage returns included, for the host tests of the boot
// sequence and the board tests of the real image alike.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "build_settings.h"

namespace transcripts {

// The banner and attribution lines, before any outcome.
inline std::string banner_wire() {
  return std::string("\n\r\n\r") + LOADER_BANNER + "\n\r" + LOADER_ATTRIBUTION + "\n\r";
}

// The start message for a kernel at kernel_addr.
inline std::string start_wire(uint32_t kernel_addr) {
  char text[40];
  snprintf(text, sizeof text, "Starting kernel at %08x...\n\r\n\r", kernel_addr);
  return text;
}

}  // namespace transcripts
