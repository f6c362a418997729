/*
 * Checks byte-level text helpers, which change ASCII only and pass UTF-8 through, and time
 * formatting.
 */
#include "core/RonchiText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

TEST(RonchiText, TrimmingRules) {
  struct TCase {
    const char* Name;
    std::string Text, Trimmed, Right, Control;
  };
  // TrimControl also strips control bytes, which Trim keeps. The explicit length 3 is needed
  // because a plain literal would end at the leading NUL.
  const TCase cases[] = {
      {"empty", "", "", "", ""},
      {"only blanks", " \t\r\n\v\f", "", "", ""},
      {"both ends", "\t a b \r\n", "a b", "\t a b", "a b"},
      {"control characters", std::string("\0x\x01", 3), std::string("\0x\x01", 3), std::string("\0x\x01", 3), "x"},
      {"UTF-8 kept", "\xc2\xa0value\xc2\xa0", "\xc2\xa0value\xc2\xa0", "\xc2\xa0value\xc2\xa0",
       "\xc2\xa0value\xc2\xa0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Trim(c.Text), c.Trimmed);
    EXPECT_EQ(TrimRight(c.Text), c.Right);
    EXPECT_EQ(TrimControl(c.Text), c.Control);
  }
  EXPECT_EQ(Lower("ABC.RonchiSet \xc3\x84"), "abc.ronchiset \xc3\x84");
}

TEST(RonchiText, JsonStringEscapes) {
  EXPECT_EQ(JsonString(""), "\"\"");
  EXPECT_EQ(JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(JsonString("l1\r\nl2\tx"), "\"l1\\r\\nl2\\tx\"");
  // Control characters without a short escape take the four-digit form.
  EXPECT_EQ(JsonString(std::string("\x01\x1f", 2)), "\"\\u0001\\u001f\"");
  EXPECT_EQ(JsonString("\xc3\xa9"), "\"\xc3\xa9\"");
}

TEST(RonchiText, LocalTimeFormat) {
  // Fixes the zone so that the expected texts hold on any machine; tzset makes the C library read
  // it.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatLocalTime(0), "1970-01-01 00:00:00");
  EXPECT_EQ(FormatLocalTime(1700000000), "2023-11-14 22:13:20");
  EXPECT_EQ(LocalTimeText().size(), 19u);
}
