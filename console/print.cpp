// The formatted print: console_print gathers the argument words, lp_Print walks the format,
// writing literal runs straight from it and building each directive's field in one 256-character
// buffer, and print_number renders numbers in place.
//
// A directive: "%", an optional "l" (ignored), then optionally "-" and "0" in that order, a
// decimal width, a precision (ignored), then the conversion character (b o O u U d D x X c s).
// Any other conversion character is written alone and takes no argument.
#include "console/console.h"
#include "platform/platform.h"

// The first word of the read-only data: a one-character text holding NUL, written to close
// every print (console_write writes nothing for it).
extern "C" const char lp_nul_text[];

namespace {

// Widths stop growing once they are this large: every such width is far above the piece limit,
// so it makes the fatal stop instead of wrapping round to a small or negative value.
constexpr int32_t WIDTH_SATURATED = 100000;

[[noreturn]] void lp_fatal() {
  console_write(nullptr, "fatal error in lp_Print!", 24);
  halt();
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline void reverse(char* buf, int32_t first, int32_t last) {
  while (first < last) {
    char t = buf[first];
    buf[first++] = buf[last];
    buf[last--] = t;
  }
}

// A string or character field: right-adjusted (spaces first) unless left_adjust.
int32_t text_field(char* buf, const char* text, int32_t n, int32_t width, bool left_adjust) {
  int32_t length = width > n ? width : n;
  if (length > LP_MAX_PIECE) lp_fatal();
  int32_t text_at = left_adjust ? 0 : length - n;
  for (int32_t i = 0; i < length; i++) buf[i] = ' ';
  for (int32_t i = 0; i < n; i++) buf[text_at + i] = text[i];
  return length;
}

}  // namespace

// Writes the digits least significant first, then the sign, then the padding, and reverses
// the field where it stands. The caller keeps width within the buffer (lp_Print checks it
// against the piece limit first).
extern "C" int32_t print_number(char* buf, uint32_t value, uint32_t base, int32_t negative,
                                int32_t width, int32_t left_adjust, int32_t pad, int32_t upper) {
  const char letter = upper ? 'A' : 'a';
  int32_t n = 0;
  for (;;) {
    uint32_t digit = value % base;
    buf[n++] = static_cast<char>(digit < 10 ? '0' + digit : letter + (digit - 10));
    if (value < base) break;
    value /= base;
  }
  if (negative) buf[n++] = '-';

  int32_t length = width > n ? width : n;
  if (left_adjust) {
    // Sign, digits, then spaces: left adjustment never pads with zeros.
    for (int32_t i = n; i < length; i++) buf[i] = ' ';
    reverse(buf, 0, n - 1);
  } else if (negative && pad == '0') {
    // "-", zeros, digits: the zeros start where the sign stood and the sign goes last.
    for (int32_t i = n - 1; i < length - 1; i++) buf[i] = '0';
    buf[length - 1] = '-';
    reverse(buf, 0, length - 1);
  } else {
    for (int32_t i = n; i < length; i++) buf[i] = static_cast<char>(pad);
    reverse(buf, 0, length - 1);
  }
  return length;
}

extern "C" void lp_Print(const char* format, va_list args) {
  char buf[LP_MAX_PIECE];
  const char* p = format;
  for (;;) {
    // A literal run, written straight from the format.
    const char* run = p;
    while (*p != '\0' && *p != '%') p++;
    if (p - run > LP_MAX_PIECE) lp_fatal();
    console_write(nullptr, run, static_cast<int32_t>(p - run));
    if (*p == '\0') {
      console_write(nullptr, lp_nul_text, 1);
      return;
    }

    // The directive, each step at most once and in this order.
    p++;
    if (*p == 'l') p++;
    bool left_adjust = false;
    if (*p == '-') {
      left_adjust = true;
      p++;
    }
    char pad = ' ';
    if (*p == '0') {
      pad = '0';
      p++;
    }
    int32_t width = 0;
    for (; is_digit(*p); p++) {
      if (width < WIDTH_SATURATED) width = width * 10 + (*p - '0');
    }
    if (*p == '.') {
      for (p++; is_digit(*p); p++) {
      }
    }
    const char conversion = *p;
    if (conversion == '\0') continue;  // the format ended inside the directive
    p++;

    uint32_t base = 0;
    bool is_signed = false;
    bool upper = false;
    int32_t length;
    switch (conversion) {
      case 'b': base = 2; break;
      case 'o': case 'O': base = 8; break;
      case 'u': case 'U': base = 10; break;
      case 'd': case 'D': base = 10; is_signed = true; break;
      case 'x': base = 16; break;
      case 'X': base = 16; upper = true; break;
      default: break;
    }

    if (base != 0) {
      if (width > LP_MAX_PIECE) lp_fatal();  // the field would be at least width long
      uint32_t value = va_arg(args, uint32_t);
      bool negative = is_signed && static_cast<int32_t>(value) < 0;
      if (negative) value = 0u - value;
      length = print_number(buf, value, base, negative, width, left_adjust, pad, upper);
    } else if (conversion == 'c') {
      char c = static_cast<char>(va_arg(args, uint32_t) & 0xFF);
      length = text_field(buf, &c, 1, width == 0 ? 1 : width, left_adjust);
    } else if (conversion == 's') {
      const char* s = va_arg(args, const char*);
      int32_t n = 0;
      while (s[n] != '\0') {
        if (++n > LP_MAX_PIECE) lp_fatal();
      }
      length = text_field(buf, s, n, width, left_adjust);
    } else {
      // Not a conversion: the character alone, without width, taking no argument.
      buf[0] = conversion;
      length = 1;
    }
    console_write(nullptr, buf, length);
  }
}

extern "C" void console_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  lp_Print(format, args);
  va_end(args);
}
