// The formatted print: each format with its argument words against the characters that reach
// console_write, and the piece limit of 256 characters per literal run and per field.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "console/console.h"
#include "platform/host/host_board.h"

namespace {

using word = uintptr_t;  // one argument word: a number, a character or a string's address

// The number goes through uint32_t first so that a negative one is not sign-extended into a 64-bit
// word: w(-1) is 0xFFFFFFFF, with the upper half zero.
word w(int32_t v) { return static_cast<uint32_t>(v); }
// Only the address travels in the word, so the string must stay alive until the print has run; the
// literals and the local strings of the tests do.
word w(const char* s) { return reinterpret_cast<word>(s); }

// What console_print(format, args...) puts on the line, carriage returns removed, and whether
// it came back (false: the fatal stop).
struct printed {
  std::string text;
  bool returned;
};

// Arguments that a format does not use are passed as zero words. The board is replaced before the
// run, so the text holds the output of this call alone.
printed print(const char* format, word a = 0, word b = 0, word c = 0) {
  board_double() = host_board{};
  bool returned = run_until_halt([&] { console_print(format, a, b, c); });
  std::string text;
  // Dropping the carriage returns lets the tables use a plain line feed. Where the carriage
  // returns go is checked by the wire test below, which reads wire() unfiltered.
  for (char ch : board_double().wire())
    if (ch != '\r') text += ch;
  return {text, returned};
}

struct example {
  const char* format;
  word a, b, c;
  std::string out;
};

TEST(LpPrint, WorkedExamples) {
  // The less obvious rows fix the parsing rules. The sign counts towards the width and stands
  // before zero padding, so -42 under %05d is -0042. 321 is 256 + 65, and %c prints only the low
  // byte, A. An l is accepted before the width, as in %l5d, but after a width or a minus it counts
  // as an unknown conversion letter: it is printed, the following d is plain text, and %5ld gives
  // ld. Unknown letters take no argument, so in %q%d the 7 is left for %d. A format that ends
  // inside a field drops the unfinished field.
  const example examples[] = {
      {"%d", w(0), 0, 0, "0"},
      {"%d", w(-5), 0, 0, "-5"},
      {"%D", w(-5), 0, 0, "-5"},
      {"%d", w(INT32_MIN), 0, 0, "-2147483648"},
      {"%u", w(-1), 0, 0, "4294967295"},
      {"%5d", w(-42), 0, 0, "  -42"},
      {"%-5d", w(-42), 0, 0, "-42  "},
      {"%05d", w(-42), 0, 0, "-0042"},
      {"%-05d", w(-42), 0, 0, "-42  "},
      {"%05d", w(42), 0, 0, "00042"},
      {"%03d", w(-123), 0, 0, "-123"},
      {"%2d", w(123), 0, 0, "123"},
      {"%08X", w(255), 0, 0, "000000FF"},
      {"%-8x", w(255), 0, 0, "ff      "},
      {"%o", w(8), 0, 0, "10"},
      {"%O", w(8), 0, 0, "10"},
      {"%U", w(7), 0, 0, "7"},
      {"%08b", w(5), 0, 0, "00000101"},
      {"%b", w(-1), 0, 0, std::string(32, '1')},
      {"%c", w(321), 0, 0, "A"},
      {"%3c", w('A'), 0, 0, "  A"},
      {"%-3c", w('A'), 0, 0, "A  "},
      {"%03c", w('A'), 0, 0, "  A"},
      {"%-c", w('A'), 0, 0, "A"},
      {"%s", w("abc"), 0, 0, "abc"},
      {"%2s", w("abc"), 0, 0, "abc"},
      {"%5s", w("abc"), 0, 0, "  abc"},
      {"%-5s", w("abc"), 0, 0, "abc  "},
      {"%05s", w("abc"), 0, 0, "  abc"},
      {"%.1s", w("abc"), 0, 0, "abc"},
      {"%s", w("100%"), 0, 0, "100%"},
      {"%5.3d", w(5), 0, 0, "    5"},
      {"%ld", w(7), 0, 0, "7"},
      {"%l5d", w(7), 0, 0, "    7"},
      {"%-ld", w(7), 0, 0, "ld"},
      {"%5ld", w(7), 0, 0, "ld"},
      {"%0-5d", w(7), 0, 0, "-5d"},
      {"%%", 0, 0, 0, "%"},
      {"%-05.3%", 0, 0, 0, "%"},
      {"%q%d", w(7), 0, 0, "q7"},
      {"%B%C%S%d", w(3), 0, 0, "BCS3"},
      {"%d,%c,%s", w(1), w('x'), w("yz"), "1,x,yz"},
      {"ab%", 0, 0, 0, "ab"},
      {"ab%-05.3", 0, 0, 0, "ab"},
      {"ab%l", 0, 0, 0, "ab"},
      {"ab%12", 0, 0, 0, "ab"},
      {"ab%.", 0, 0, 0, "ab"},
      {"", 0, 0, 0, ""},
      {"Starting kernel at %08x...\n\n", w(int32_t(0x80060000u)), 0, 0,
       "Starting kernel at 80060000...\n\n"},
  };
  for (const example& e : examples) {
    printed p = print(e.format, e.a, e.b, e.c);
    EXPECT_TRUE(p.returned) << e.format;
    EXPECT_EQ(p.text, e.out) << "format \"" << e.format << "\"";
  }
}

// The carriage return follows the line feed on the wire, whether the line feed comes from the
// format or from an argument. A field that is just one NUL sends nothing, which covers %c and %1c,
// but a padded field of two characters sends its NUL along with the space.
TEST(LpPrint, LineFeedsFromFieldsGetCarriageReturnsAndNulFieldsFollowTheOneNulRule) {
  struct wire_case {
    const char* format;
    word a;
    // Built with an explicit length where a NUL is expected, because construction from a plain
    // literal would stop at the NUL.
    std::string wire;
  };
  const wire_case cases[] = {
      {"%s", w("a\nb"), "a\n\rb"},
      {"%c", w('\n'), "\n\r"},
      {"x\n", 0, "x\n\r"},
      {"%c", w(0), ""},
      {"%1c", w(0), ""},
      {"%2c", w(0), std::string(" \0", 2)},
      {"%-2c", w(0), std::string("\0 ", 2)},
  };
  for (const wire_case& c : cases) {
    board_double() = host_board{};
    ASSERT_TRUE(run_until_halt([&] { console_print(c.format, c.a); }));
    EXPECT_EQ(board_double().wire(), c.wire) << c.format;
  }
}

// In the limit table this text stands alone when the first piece is too long, so no part of an
// oversized piece may reach the line before the stop.
const std::string fatal = "fatal error in lp_Print!";

TEST(LpPrint, PiecesUpTo256CharactersAreWrittenAndLongerOnesStopTheSystem) {
  // These strings must outlive the table below, since the %s rows keep only their addresses.
  const std::string t255(255, 't'), t256(256, 't'), t257(257, 't');
  const std::string s256(256, 's'), s257(257, 's');
  struct limit_case {
    std::string name;
    std::string format;
    word a;
    std::string out;  // what reaches the line before the print returns or stops
    bool returned;
  };
  // The limit applies to each piece and not to the whole print: 256 + 1 + 256 = 513 characters
  // pass in the row "limit per piece". The line feed counts as one character, and the carriage
  // return added to it does not count. Cut to 32 bits, the width 4294967301 would become 5 and
  // print a small field, so the parser has to notice large widths before they wrap.
  const limit_case cases[] = {
      {"literal run of 256", t256, 0, t256, true},
      {"literal run of 257", t257, 0, fatal, false},
      {"255 characters and a line feed", t255 + "\n", 0, t255 + "\n", true},
      {"limit per piece", t256 + "%d" + t256, w(7), t256 + "7" + t256, true},
      {"text before a long run stays", "ab%d" + t257, w(1), "ab1" + fatal, false},
      {"%256d", "%256d", w(5), std::string(255, ' ') + "5", true},
      {"%257d", "%257d", w(5), fatal, false},
      {"%0256x", "%0256x", w(1), std::string(255, '0') + "1", true},
      {"%-257b", "%-257b", w(1), fatal, false},
      {"%s of 256", "%s", w(s256.c_str()), s256, true},
      {"%s of 257", "%s", w(s257.c_str()), fatal, false},
      {"%3s of 257", "%3s", w(s257.c_str()), fatal, false},
      {"%257s", "%257s", w("abc"), fatal, false},
      {"%256c", "%256c", w('z'), std::string(255, ' ') + "z", true},
      {"%257c", "%257c", w('z'), fatal, false},
      // Widths whose digits overflow 32 bits: still far above the limit, never a small field.
      {"width 2^32 + 5", "%4294967301d", w(1), fatal, false},
      {"width 2^31", "%2147483648c", w('z'), fatal, false},
      {"width of 40 digits", "%-9999999999999999999999999999999999999999s", w("a"), fatal, false},
  };
  for (const limit_case& c : cases) {
    printed p = print(c.format.c_str(), c.a);
    EXPECT_EQ(p.returned, c.returned) << c.name;
    EXPECT_EQ(p.text, c.out) << c.name;
  }
}

TEST(PrintNumber, BuildsTheFieldInPlaceAndReturnsItsLength) {
  struct number_case {
    uint32_t value, base;
    int32_t negative, width, left;
    char pad;
    int32_t upper;
    std::string field;
  };
  // A '0' pad goes between the sign and the digits, while another pad character goes before the
  // sign: -00042 against ***-42. Left alignment fills with spaces even when the pad is '0', and a
  // negative width acts like no width.
  const number_case cases[] = {
      {0, 10, 0, 0, 0, ' ', 0, "0"},
      {255, 16, 0, 4, 0, '0', 1, "00FF"},
      {255, 16, 0, -3, 0, '0', 0, "ff"},
      {42, 10, 1, 6, 0, '0', 0, "-00042"},
      {42, 10, 1, 6, 1, '0', 0, "-42   "},
      {42, 10, 1, 6, 0, '*', 0, "***-42"},
      {35, 36, 0, 0, 0, ' ', 1, "Z"},
      {0xFFFFFFFFu, 2, 1, 0, 0, ' ', 0, "-" + std::string(32, '1')},
  };
  for (const number_case& c : cases) {
    // The eight spare bytes keep buf[n] inside the array even for a field of LP_MAX_PIECE
    // characters. The filler '#' occurs in no expected field, so a changed byte there shows.
    char buf[LP_MAX_PIECE + 8];
    std::fill(std::begin(buf), std::end(buf), '#');
    int32_t n = print_number(buf, c.value, c.base, c.negative, c.width, c.left, c.pad, c.upper);
    EXPECT_EQ(std::string(buf, n), c.field);
    EXPECT_EQ(buf[n], '#') << "no terminator or stray write after the field";
  }
}

}  // namespace
