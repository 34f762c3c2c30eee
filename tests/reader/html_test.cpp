// The escaping helpers of the report's page, on tables of hostile inputs:
// every value shown comes from a volunteer's file.
#include "reader/html.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// One table row: `name` labels the generated test, both through PrintTo and through each
// INSTANTIATE_TEST_SUITE_P name generator, so it must be unique within its table and made only of
// letters, digits and underscores. `input` is fed to the helper and `expected` is its exact
// output. `input` is a std::string so that cases built with the `s` suffix keep their embedded NUL
// bytes; a plain C string would stop at the first one.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// Cases print as their names.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// display_text: the bytes a person sees.
const Case kDisplay[] = {
    {"plain", "Calcul", "Calcul"},
    {"markup_stays_text", "<script>alert(1)</script>", "<script>alert(1)</script>"},
    {"utf8_kept", "Cl\xc3\xa9ment \xe6\x97\xa5\xf0\x9f\x98\x80", "Cl\xc3\xa9ment \xe6\x97\xa5\xf0\x9f\x98\x80"},
    {"nul_and_controls", "a\0b\x01\x1f\x7f"s, "a\\x00b\\x01\\x1f\\x7f"},
    {"line_ends_and_tab", "a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
    {"c1_control_as_its_bytes", "a\xc2\x85z", "a\\xc2\\x85z"},
    {"lone_bytes", "\xff\xfeok\x80", "\\xff\\xfeok\\x80"},
    {"cut_sequence_at_end", "ab\xe6\x97", "ab\\xe6\\x97"},
    {"overlong_slash", "\xc0\xaf", "\\xc0\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"beyond_unicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"right_to_left_override", "evil\xe2\x80\xaetxt.exe", "evil\\u{202E}txt.exe"},
    {"isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\\u{2066}x\\u{2069}"},
    {"line_separator_kept", "a\xe2\x80\xa8z", "a\xe2\x80\xa8z"},
};

class DisplayTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(DisplayTextTest, ShowsEveryByteReadably) {
  const Case& c = GetParam();
  EXPECT_EQ(display_text(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Inputs, DisplayTextTest, ::testing::ValuesIn(kDisplay),
                         [](const auto& info) { return std::string(info.param.name); });

// The second argument caps the length, but a cut that falls inside a multi-byte character extends
// to that character's end. For example, with three two-byte "é" and a cap of 3, byte 3 lies inside
// the second "é", so four bytes are kept and the three-byte marker is appended.
TEST(DisplayText, CutsLongValuesAtACharacterBoundary) {
  // "é" is two bytes: a cut after 3 bytes must not split the second one.
  EXPECT_EQ(display_text("\xc3\xa9\xc3\xa9\xc3\xa9", 3), "\xc3\xa9\xc3\xa9\xe2\x80\xa6");
  // Six ASCII bytes with a cap of 3 keep "abc" and get the marker.
  EXPECT_EQ(display_text("abcdef", 3), "abc\xe2\x80\xa6");
  // A value exactly at the cap is left whole, with no marker.
  EXPECT_EQ(display_text("abc", 3), "abc");
  // A value of megabytes stays at the cap.
  EXPECT_EQ(display_text(std::string(1 << 22, '<'), 1000).size(), 1000u + 3);
}

// html_escape: HTML text and quoted attribute values.
const Case kHtml[] = {
    {"plain", "host 3141", "host 3141"},
    {"script", "<script>x()</script>", "&lt;script&gt;x()&lt;/script&gt;"},
    {"closing_svg", "</svg><svg onload=x()>", "&lt;/svg&gt;&lt;svg onload=x()&gt;"},
    {"double_quote_attribute", "\" onmouseover=\"x()", "&quot; onmouseover=&quot;x()"},
    {"single_quote_attribute", "' onfocus='x()", "&#39; onfocus=&#39;x()"},
    {"entities_not_decoded_twice", "&lt;b&gt; &amp;", "&amp;lt;b&amp;gt; &amp;amp;"},
    {"javascript_url_stays_text", "javascript:alert(1)", "javascript:alert(1)"},
    {"invalid_bytes_replaced", "a\xff<", "a\xef\xbf\xbd&lt;"},
    {"utf8_kept", "\xc3\xa9<\xe2\x80\xa8", "\xc3\xa9&lt;\xe2\x80\xa8"},
};

class HtmlEscapeTest : public ::testing::TestWithParam<Case> {};

TEST_P(HtmlEscapeTest, NoMarkupSurvives) {
  const Case& c = GetParam();
  const std::string out = html_escape(c.input);
  EXPECT_EQ(out, c.expected);
  // This check holds whatever the table says: none of < > " ' may remain, so a mistyped expected
  // value still cannot let markup through.
  EXPECT_EQ(out.find_first_of("<>\"'"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Inputs, HtmlEscapeTest, ::testing::ValuesIn(kHtml),
                         [](const auto& info) { return std::string(info.param.name); });

// append_json_string: a JSON literal inside a <script> element.
const Case kJson[] = {
    {"plain", "Calcul", "\"Calcul\""},
    {"closing_script", "</script><script>x()</script>",
     "\"\\u003c/script\\u003e\\u003cscript\\u003ex()\\u003c/script\\u003e\""},
    {"html_comment", "<!--", "\"\\u003c!--\""},
    {"ampersand", "a&b", "\"a\\u0026b\""},
    {"quotes_and_backslash", "say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
    {"line_ends", "a\nb\rc\td", "\"a\\nb\\rc\\td\""},
    {"controls", "\x01\x1f"s + "\0"s, "\"\\u0001\\u001f\\u0000\""},
    {"js_line_separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "\"a\\u2028b\\u2029\""},
    {"invalid_bytes", "x\xff\xc3", "\"x\\ufffd\\ufffd\""},
    {"utf8_kept", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
    {"empty", "", "\"\""},
};

class JsonStringTest : public ::testing::TestWithParam<Case> {};

TEST_P(JsonStringTest, CannotLeaveTheScriptElement) {
  const Case& c = GetParam();
  // Starting from "x" shows that append_json_string appends rather than replaces.
  std::string out = "x";
  append_json_string(&out, c.input);
  EXPECT_EQ(out, "x" + c.expected);
  // The literal must also pass safe_as_element_text and carry no < > &, so it can neither close
  // the script element nor open a comment or an entity.
  EXPECT_TRUE(safe_as_element_text(out));
  EXPECT_EQ(out.find_first_of("<>&"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Inputs, JsonStringTest, ::testing::ValuesIn(kJson),
                         [](const auto& info) { return std::string(info.param.name); });

// Each value must read back through std::stod as the same double, and 0.1 must come out as "0.1"
// rather than a longer expansion.
TEST(JsonNumbers, ShortestFormThatReadsBack) {
  std::string out;
  for (double v : {0.0, 4.574706, 0.1, 1e300, -2.5, 17163091968.0}) {
    out.clear();
    append_json_real(&out, v);
    EXPECT_EQ(std::stod(out), v) << out;
  }
  out.clear();
  append_json_real(&out, 0.1);
  EXPECT_EQ(out, "0.1");
  out.clear();
  // NaN and infinity have no JSON form: each is written as null, and both go into one string,
  // giving "nullnull".
  append_json_real(&out, std::stod("nan"));
  append_json_real(&out, std::stod("inf"));
  EXPECT_EQ(out, "nullnull");
  out.clear();
  // INT64_MIN is the one value whose magnitude does not fit in int64_t; it must still print whole.
  append_json_int(&out, INT64_MIN);
  EXPECT_EQ(out, "-9223372036854775808");
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00"s, "//4A"},
  };
  // The inputs cover every remainder of the length modulo 3: remainder 1 gives "==", remainder 2
  // gives "=", and remainder 0 gives no padding. The last input holds a NUL byte, which stays in
  // the string thanks to the `s` suffix, so base64 must take the pointer and the length rather
  // than stop at NUL.
  for (const auto& [in, out] : vectors) EXPECT_EQ(base64(in.data(), in.size()), out) << in;
}

TEST(ElementText, RefusesWhatWouldCloseTheElementEarly) {
  const std::pair<std::string, bool> cases[] = {
      {"var a = '<div>';", true},
      {"if (a</scrip) b();", true},
      {"x = '</script>'", false},
      {"x = '</SCRIPT '", false},
      {"x = '</ScRiPt'", false},
      {"a { content: '</style>'; }", false},
      {"<!-- old", false},
      {"a < b && c > d", true},
      {"ends with <", true},
  };
  // The expected results show the rule. A closing script or style tag in any letter case, or
  // "<!--", makes the text unsafe. A bare "<", a truncated "</scrip" and comparisons do not.
  for (const auto& [text, safe] : cases) EXPECT_EQ(safe_as_element_text(text), safe) << text;
}

}  // namespace
