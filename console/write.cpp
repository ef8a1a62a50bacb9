// A counted run of characters to the console, each line feed followed by a carriage return.
#include "console/console.h"

extern "C" void console_write(void* /*context*/, const char* text, int32_t count) {
  // The print core closes every print with a run of one NUL: it writes nothing.
  if (count == 1 && text[0] == '\0') return;
  for (int32_t i = 0; i < count; i++) {
    console_putc(text[i]);
    if (text[i] == '\n') console_putc('\r');
  }
}
