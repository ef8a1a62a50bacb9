// The serial console: output only, polled, straight to the UART the boot loader set up.
#pragma once

#include <stdarg.h>
#include <stdint.h>

extern "C" {
// Sends one character (8 bits taken as signed, widened with its sign to the THR word),
// waiting for THRE before and after.
void console_putc(int32_t c);

// Sends count characters from text, a carriage return after every line feed. A run of one NUL
// and a count of zero or less write nothing. The context is ignored.
void console_write(void* context, const char* text, int32_t count);

// Renders value into buf (no terminator) and returns the field's length; see print.cpp.
int32_t print_number(char* buf, uint32_t value, uint32_t base, int32_t negative, int32_t width,
                     int32_t left_adjust, int32_t pad, int32_t upper);

// The print core: the format's literal runs and each directive's field, through console_write.
void lp_Print(const char* format, va_list args);

// Formatted print; every argument is one word (a number, a character or a string address).
void console_print(const char* format, ...);
}

// Longest literal run or field lp_Print writes; a longer one is the fatal stop.
enum : int32_t { LP_MAX_PIECE = 256 };
