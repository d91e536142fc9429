/*
 * Checks an object that takes text in wide or narrow form with a code page and gives back both
 * forms. The tables convert from each side, and the failure test covers characters without a
 * counterpart, an unknown code page and null input.
 */
#include "infra/TextConversion.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

TEST(TextConversion, BothFormsFromEitherSide) {
    struct Case {
        int codePage;
        const char16_t* wide;
        const char* narrow;
    };
    // The first case expects UTF-8 bytes for the locale's code page. Its emoji takes two UTF-16
    // units but one four-byte sequence.
    const Case cases[] = {
        {CP_LOCALE, u"caf\u00e9 \U0001F600", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {CP_UTF8, u"", ""},
        {CP_WINDOWS_1252, u"\u20ac 5 caf\u00e9", "\x80 5 caf\xE9"},
        {CP_LATIN1, u"caf\u00e9", "caf\xE9"},
        {CP_ASCII, u"plain", "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codePage);
        TextConversion fromWide(c.wide, c.codePage);
        EXPECT_EQ(fromWide.Narrow(), c.narrow);
        EXPECT_EQ(fromWide.Wide(), c.wide);
        TextConversion fromNarrow(c.narrow, c.codePage);
        EXPECT_EQ(fromNarrow.Wide(), c.wide);
        EXPECT_EQ(fromNarrow.Narrow(), c.narrow);
    }
}

TEST(TextConversion, MissingCharactersAndFailures) {
    // The emoji is a surrogate pair but gives one question mark, not two.
    EXPECT_EQ(TextConversion(u"\u20ac\U0001F600x", CP_LATIN1).Narrow(), "??x");
    EXPECT_EQ(TextConversion(u"\u00e9", CP_ASCII).Narrow(), "?");
    EXPECT_EQ(TextConversion("\xE9", CP_ASCII).Wide(), u"?");
    EXPECT_EQ(TextConversion("\xFF", CP_UTF8).Wide(), u"\uFFFD");
    // With an unsupported code page the converted side is empty, while the given side is kept.
    TextConversion unknown(u"text", 932);
    EXPECT_EQ(unknown.Narrow(), "");
    EXPECT_EQ(unknown.Wide(), u"text");
    // The casts choose the constructor, since a bare nullptr would fit both pointer types. Null
    // counts as empty text.
    TextConversion none(static_cast<const char*>(nullptr));
    EXPECT_EQ(none.Narrow(), "");
    EXPECT_EQ(none.Wide(), u"");
    TextConversion noneWide(static_cast<const char16_t*>(nullptr));
    EXPECT_EQ(noneWide.Wide(), u"");
}

}  // namespace
}  // namespace halyard
