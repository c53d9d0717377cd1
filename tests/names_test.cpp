// Names as Windows gives them, carried in the program's bytes and back,
// unit for unit: the codec runs on every system.
#include <gtest/gtest.h>

#include <string>

#include "os/os.h"

namespace {

struct Name {
    std::u16string units;
    std::string bytes;
};

class Names : public ::testing::TestWithParam<Name> {};

TEST_P(Names, GoToTheirBytesAndBack) {
    EXPECT_EQ(dtmfgen::sys::to_wtf8(GetParam().units), GetParam().bytes);
    std::u16string back;
    ASSERT_TRUE(dtmfgen::sys::from_wtf8(GetParam().bytes, back));
    EXPECT_EQ(back, GetParam().units);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    ::testing::Values(Name{u"out.aiff", "out.aiff"}, Name{u"", ""},
                      Name{u"\u00fc\u0416", "\xc3\xbc\xd0\x96"},         // two bytes each
                      Name{u"\u20ac\uffff", "\xe2\x82\xac\xef\xbf\xbf"}, // three
                      Name{u"\U0001F600", "\xf0\x9f\x98\x80"},           // a pair: four
                      Name{u"\U0010FFFF", "\xf4\x8f\xbf\xbf"},           // the last code point
                      // Lone surrogates, which Windows names may hold: three bytes each.
                      Name{std::u16string{char16_t{0xD83D}, u'a'}, "\xed\xa0\xbd"
                                                                   "a"},
                      Name{std::u16string{char16_t{0xDE00}}, "\xed\xb8\x80"},
                      Name{std::u16string{char16_t{0xDE00}, char16_t{0xD83D}},
                           "\xed\xb8\x80\xed\xa0\xbd"})); // in the wrong order: no pair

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
