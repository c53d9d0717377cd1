// Names as Windows gives them, carried in the program's bytes and back,
// unit for unit: the codec runs on every system.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "os/names.h"

namespace {

struct Name {
    std::u16string units;
    std::string bytes;
};

// The bytes, in hexadecimal: a name of the test.
void PrintTo(const Name& n, std::ostream* os) {
    constexpr const char* digits = "0123456789abcdef";
    *os << '"';
    for (const char c : n.bytes)
        *os << digits[static_cast<unsigned char>(c) >> 4] << digits[c & 0xF];
    *os << '"';
}

class Names : public ::testing::TestWithParam<Name> {};

TEST_P(Names, GoToTheirBytesAndBack) {
    EXPECT_EQ(dtmfgen::sys::to_wtf8(GetParam().units), GetParam().bytes);
    std::u16string back;
    ASSERT_TRUE(dtmfgen::sys::from_wtf8(GetParam().bytes, back));
    EXPECT_EQ(back, GetParam().units);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    ::testing::Values(
        Name{u"out.aiff", "out.aiff"}, Name{u"", ""},
        Name{u"\u00fc\u0416", "\xc3\xbc\xd0\x96"},         // two bytes each
        Name{u"\u20ac\uffff", "\xe2\x82\xac\xef\xbf\xbf"}, // three
        Name{u"\U0001F600", "\xf0\x9f\x98\x80"},           // a pair: four
        Name{u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},           // the last code point
        // Lone surrogates, which Windows names may hold: three bytes each.
        Name{std::u16string{char16_t{0xD83D}, u'a'}, "\xed\xa0\xbd"
                                                     "a"},
        Name{std::u16string{char16_t{0xDE00}}, "\xed\xb8\x80"},
        Name{std::u16string{char16_t{0xDE00}, char16_t{0xD83D}},
             "\xed\xb8\x80\xed\xa0\xbd"}, // in the wrong order: no pair
        // The bounds of a pair: the first, and units just outside
        // them, which pair with nothing.
        Name{u"\U00010000", "\xf0\x90\x80\x80"},
        Name{std::u16string{char16_t{0xD7FF}, char16_t{0xDC00}}, "\xed\x9f\xbf\xed\xb0\x80"},
        Name{std::u16string{char16_t{0xD83D}, char16_t{0xDBFF}}, "\xed\xa0\xbd\xed\xaf\xbf"},
        Name{std::u16string{char16_t{0xD83D}, char16_t{0xE000}}, "\xed\xa0\xbd\xee\x80\x80"}));

// Bytes that no name gives are refused.
TEST(Names, RefuseWhatIsNotWtf8) {
    std::u16string out;
    for (const std::string& bad :
         {std::string("\x80"), std::string("a\xc3"), std::string("\xc0\xaf"),
          std::string("\xe0\x80\xaf"), std::string("\xf4\x90\x80\x80"),
          std::string("\xf8\x88\x80\x80\x80"), std::string("\xc3\x28"), std::string("a\0b", 3)})
        EXPECT_FALSE(dtmfgen::sys::from_wtf8(bad, out)) << ::testing::PrintToString(bad);
}

} // namespace
