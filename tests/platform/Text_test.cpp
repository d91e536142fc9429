/*
 * Checks the text helpers (UTF-8 and UTF-16 conversion, ASCII case folding, cutting, number
 * parsing and printf-like formatting) and the replaceable clock. Damaged text is expected to yield
 * U+FFFD and not an error. The clock test swaps a process-wide clock, so it has to put the system
 * clock back before it ends or later tests in the same process would see the fixed time.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/Clock.h"

namespace halyard {
namespace {

TEST(Text, Utf8ToUtf16ReplacesBadSequences) {
    // A bad sequence gives one U+FFFD, not one per byte. In the case before the last, F0 9F 98 is
    // cut short by a new lead byte: the three bytes become one replacement and decoding resumes at
    // that lead byte.
    const std::pair<const char*, const char16_t*> cases[] = {
        {"plain", u"plain"},
        {"caf\xC3\xA9", u"caf\u00e9"},
        {"\xE2\x82\xAC", u"\u20ac"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a\xC3(b", u"a\uFFFD(b"},        // lead byte without continuation
        {"\xE2\x82", u"\uFFFD"},          // truncated at the end
        {"\xC0\xAF", u"\uFFFD"},          // overlong
        {"\xED\xA0\x80", u"\uFFFD"},      // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"},  // beyond U+10FFFF
        {"\x80\x80x", u"\uFFFDx"},        // a run of stray continuation bytes
        {"\xF0\x9F\x98\xF0\x9F\x98\x80", u"\uFFFD\U0001F600"},
        {"\xFF", u"\uFFFD"},
    };
    for (const auto& [utf8, text] : cases) {
        SCOPED_TRACE(utf8);
        EXPECT_EQ(FromUtf8(utf8), text);
    }
}

TEST(Text, Utf16ToUtf8ReplacesUnpairedSurrogates) {
    // In the last case the first D83D has no low surrogate after it and is replaced, while the
    // second pairs with DE00.
    const std::pair<Text, const char*> cases[] = {
        {u"caf\u00e9 \U0001F600", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {u"\xD800", "\xEF\xBF\xBD"},
        {u"\xDC00x", "\xEF\xBF\xBDx"},
        {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const auto& [text, utf8] : cases) {
        SCOPED_TRACE(utf8);
        EXPECT_EQ(ToUtf8(text), utf8);
    }
    // The explicit lengths matter: a conversion that stopped at the null character would return
    // only "a".
    EXPECT_EQ(ToUtf8(Text(u"a\0b", 3)), std::string("a\0b", 3));
}

TEST(Text, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(CompareNoCase(u"Engine", u"eNGINE"), 0);
    EXPECT_LT(CompareNoCase(u"abc", u"ABD"), 0);
    EXPECT_GT(CompareNoCase(u"abcd", u"ABC"), 0);
    // These two differ only in case, yet stay different because they are not ASCII.
    EXPECT_NE(CompareNoCase(u"\u00e9", u"\u00c9"), 0);
    EXPECT_TRUE(EqualsNoCase(u"LANMANNT", u"LanmanNT"));
    EXPECT_FALSE(EqualsNoCase(u"a", u"a "));
    EXPECT_EQ(ToUpperAscii(u"ab\u00e9z"), u"AB\u00e9Z");
    EXPECT_EQ(ToLowerAscii(u"AB\u00c9Z"), u"ab\u00c9z");
}

TEST(Text, CutNeverSplitsASurrogatePair) {
    const Text smile = u"ab\U0001F600c";  // a, b, high, low, c
    // Counts are UTF-16 units. A cut at 3 would fall between the high and low surrogate, so it
    // drops back to 2.
    const std::pair<std::ptrdiff_t, Text> cases[] = {
        {-1, u""}, {0, u""}, {2, u"ab"}, {3, u"ab"}, {4, u"ab\U0001F600"}, {5, smile}, {99, smile}};
    for (const auto& [count, cut] : cases) {
        SCOPED_TRACE(count);
        EXPECT_EQ(CutText(smile, count), cut);
    }
}

TEST(Text, DecimalConversions) {
    // Leading blanks and a sign are accepted, parsing stops at the first non-digit, and overflow
    // saturates.
    const std::pair<const char16_t*, long long> cases[] = {
        {u"42", 42},
        {u"  -17x", -17},
        {u"+5", 5},
        {u"abc", 0},
        {u"", 0},
        {u"\t9 8", 9},
        {u"99999999999999999999", LLONG_MAX},
        {u"-99999999999999999999", LLONG_MIN},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(ToUtf8(text));
        EXPECT_EQ(TextToInt(text), value);
    }
    EXPECT_EQ(ToText(-2147467259LL), u"-2147467259");
}

TEST(Text, FormatAcceptsTextArguments) {
    EXPECT_EQ(Format("%s=%d", Text(u"caf\u00e9"), 7), "caf\xC3\xA9=7");
    EXPECT_EQ(Format("[%s|%s|%s]", std::string("s"), "c", static_cast<const char*>(nullptr)),
              "[s|c|(null)]");
    EXPECT_EQ(Format("%s", std::u16string_view(u"view")), "view");
    EXPECT_EQ(FormatText("%05.1f%%", 3.14159), u"003.1%");
    // Long enough to show that the result is not cut to a small fixed buffer.
    std::string longText(2000, 'x');
    EXPECT_EQ(Format("<%s>", longText), "<" + longText + ">");
    // Non-const character pointers are texts too, never raw pointers handed to %s.
    char16_t wide[] = u"wide";
    char narrow[] = "narrow";
    EXPECT_EQ(Format("%s %s", static_cast<char16_t*>(wide), static_cast<char*>(narrow)),
              "wide narrow");
}

TEST(ClockSeam, FixedClockReplacesTheSystemClock) {
    // The test keeps its own reference so that it can advance the clock after installing it.
    auto fixed = std::make_shared<FixedClock>(1142431331);
    SetClockForTests(fixed);
    EXPECT_EQ(Clock().Now(), 1142431331);
    auto steady = Clock().Steady();
    fixed->Advance(std::chrono::seconds(90));
    EXPECT_EQ(Clock().Now(), 1142431421);
    EXPECT_EQ(Clock().Steady() - steady, std::chrono::seconds(90));
    // Null brings the system clock back; its later time below proves the switch.
    SetClockForTests(nullptr);
    EXPECT_GT(Clock().Now(), 1142431421);
    EXPECT_LT(Clock().NowMilliseconds(), 1000);
}

}  // namespace
}  // namespace halyard
