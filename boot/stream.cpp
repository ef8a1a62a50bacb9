// The stream cursor: the header is read through it one byte at a time.
#include "boot/boot.h"
#include "boot/vars.h"

extern "C" uint32_t stream_get_byte() {
  stream_left--;
  return *stream_pos++;
}
