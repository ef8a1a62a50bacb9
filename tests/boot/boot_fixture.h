// Runs the boot sequence against the host double with a given stream and reports what it did.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/host_board.h"
#include "tests/support/transcripts.h"

// An LZMA-alone stream of data made by liblzma, with the real size in its header.
std::vector<uint8_t> lzma_alone_stream(const std::vector<uint8_t>& data, uint32_t lc = 1,
                                       uint32_t lp = 2, uint32_t pb = 2);

// Writes a 64-bit little-endian size into header bytes 5..12.
void set_header_size(std::vector<uint8_t>& stream, uint64_t size);

struct boot_run {
  bool returned;      // true: ready for the hand-off; false: halted
  std::string wire;   // every character on the line, carriage returns included
  host_board board;   // the double after the run
};

// Boots with the kernel region mapped at kernel_addr (room bytes up to the link address).
boot_run run_boot(const std::vector<uint8_t>& stream, uint32_t kernel_addr);

// The banner lines and the start message on the wire.
using transcripts::banner_wire;
using transcripts::start_wire;
