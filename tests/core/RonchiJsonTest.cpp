/*
 * Compares the text of the JSON number, list and object writers with expected strings. Nested
 * parts are built from the inside out: a list or inner object becomes text first and is then
 * handed to Value. Blanks and line breaks count too, so a layout change fails even when the JSON
 * stays equivalent.
 */
#include "core/RonchiJson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(RonchiJson, NumbersInBothFormats) {
  struct TCase {
    const char* Name;
    double Value;
    const char* General;  // JsonNumber
    const char* Fixed3;   // JsonFixed with 3 decimals
  };
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no NaN or infinity, hence null in both formats. -0.0625 lies exactly halfway between
  // two results of three decimals and goes to the even digit, -0.062.
  const TCase cases[] = {
      {"ten significant digits", 102.61234567891, "102.6123457", "102.612"},
      {"whole number", 5, "5", "5.000"},
      {"small", 1.5e-7, "1.5e-07", "0.000"},
      {"negative", -0.0625, "-0.0625", "-0.062"},
      {"NaN", std::nan(""), "null", "null"},
      {"infinity", -inf, "null", "null"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(JsonNumber(c.Value), c.General);
    EXPECT_EQ(JsonFixed(c.Value, 3), c.Fixed3);
  }
  EXPECT_EQ(JsonFixed(0.000004, 5), "0.00000");
}

// The two layouts of the result file and of the command line's records.
TEST(RonchiJson, ObjectsAndListsKeepTheirLayout) {
  const std::string inlineObject = TJsonObject()
                                       .String("name", "a \"b\"")
                                       .Int("n", -2)
                                       .Bool("ok", false)
                                       .Null("none")
                                       .Value("list", JsonList({"1", "2"}))
                                       .Text();
  EXPECT_EQ(inlineObject, R"({"name": "a \"b\"", "n": -2, "ok": false, "none": null, "list": [1, 2]})");
  EXPECT_EQ(TJsonObject().Text(), "{}");
  EXPECT_EQ(JsonList({}), "[]");

  // MemberLines takes finished lines that bring their own indentation and closing comma, and an
  // empty text adds nothing. Block lists indent by a fixed amount, so the one inside the inline
  // validation object still closes at two blanks.
  TJsonObject document(TJsonObject::TLayout::Lines);
  document.Number("rms_nm", 12.5)
      .MemberLines("")
      .MemberLines("  \"zones\": {\"roc_mm\": 2000},\n  \"profile\": null,\n")
      .Value("modes", JsonBlockList({"{\"n\": 4}", "{\"n\": 6}"}))
      .Value("images", JsonBlockList({}))
      .Value("validation", TJsonObject().Bool("passed", true).Value("checks", JsonBlockList({"{}"})).Text());
  EXPECT_EQ(document.Text(),
            "{\n"
            "  \"rms_nm\": 12.5,\n"
            "  \"zones\": {\"roc_mm\": 2000},\n"
            "  \"profile\": null,\n"
            "  \"modes\": [\n"
            "    {\"n\": 4},\n"
            "    {\"n\": 6}\n"
            "  ],\n"
            "  \"images\": [\n"
            "  ],\n"
            "  \"validation\": {\"passed\": true, \"checks\": [\n"
            "    {}\n"
            "  ]}\n"
            "}");
}
