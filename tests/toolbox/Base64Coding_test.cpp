/*
 * Checks a Base64 coder in both directions between bytes and UTF-16 text: known vectors, line
 * breaks, round trips, and input that is tolerated or refused. Each test gets a new coder from the
 * fixture, with a log capture beside it. Some tests search the captured lines after running the
 * coder, so its debug messages are fixed here word for word.
 */
#include "toolbox/Base64Coding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "infra/Logger.h"
#include "support/LogCapture.h"
#include "support/TempEnvironment.h"

namespace halyard {
namespace {

Blob Bytes(std::string_view s) {
    return Blob(s.begin(), s.end());
}

// A coder whose log lines are recorded, in a temporary home.
class Base64CodingTest : public ::testing::Test {
protected:
    bool Logged(const std::string& line) const {
        for (const testing::LogLine& l : m_log.Lines()) {
            if (l.category == "toolbox.base64coding" && l.level == log::LEVEL_DEBUG &&
                l.message == line) {
                return true;
            }
        }
        return false;
    }

    // Members are built in this order and destroyed in reverse, so the home and the capture exist
    // before the coder and outlast it.
    testing::TempEnvironment m_env;
    testing::LogCapture m_log;
    CBase64Coding m_coder;
};

TEST_F(Base64CodingTest, Rfc4648Vectors) {
    const std::pair<const char*, const char16_t*> vectors[] = {
        {"", u""},
        {"f", u"Zg=="},
        {"fo", u"Zm8="},
        {"foo", u"Zm9v"},
        {"foob", u"Zm9vYg=="},
        {"fooba", u"Zm9vYmE="},
        {"foobar", u"Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        // Old content in both outputs shows that the coder replaces it and does not append, even
        // for empty input.
        Text text = u"stale";
        EXPECT_TRUE(m_coder.Encode(Bytes(plain), text));
        EXPECT_EQ(text, encoded);
        Blob bytes = {1, 2, 3};
        EXPECT_TRUE(m_coder.Decode(encoded, bytes));
        EXPECT_EQ(bytes, Bytes(plain));
    }
    EXPECT_TRUE(Logged("Encode( CString )"));
    EXPECT_TRUE(Logged("Decode( CString )"));
    EXPECT_TRUE(Logged("m_InitializeDecoderTable()"));
}

TEST_F(Base64CodingTest, LineBreakAfterEvery72Characters) {
    Text text;
    // 54 bytes are 18 groups of 3 and so 72 characters: a line that is exactly full gets its break
    // even with nothing after it.
    m_coder.Encode(Blob(54, 0xFF), text);
    EXPECT_EQ(text, Text(72, u'/') + u"\r\n");

    m_coder.Encode(Blob(60, 0), text);
    EXPECT_EQ(text, Text(72, u'A') + u"\r\n" + Text(8, u'A'));

    m_coder.Encode(Blob(108, 0), text);
    EXPECT_EQ(text, Text(72, u'A') + u"\r\n" + Text(72, u'A') + u"\r\n");

    // Padding counts as encoded text: 55 bytes are 76 characters with "==" at the end.
    m_coder.Encode(Blob(55, 0), text);
    EXPECT_EQ(text, Text(72, u'A') + u"\r\n" + u"AA==");
}

TEST_F(Base64CodingTest, DecodesWhatItEncoded) {
    // The fixed seed gives the same bytes in each run. The sizes lie around 54 and 108, where a
    // line is nearly full, full or just begun, and cover all three paddings.
    std::mt19937 random(7);
    for (size_t size : {1u, 2u, 3u, 53u, 54u, 55u, 107u, 108u, 109u, 1000u}) {
        SCOPED_TRACE(size);
        Blob original(size);
        for (uint8_t& b : original) {
            b = static_cast<uint8_t>(random());
        }
        Text text;
        m_coder.Encode(original, text);
        Blob decoded;
        EXPECT_TRUE(m_coder.Decode(text, decoded));
        EXPECT_EQ(decoded, original);
    }
}

TEST_F(Base64CodingTest, DecodingEdgeCases) {
    struct Case {
        const char16_t* text;
        bool ok;
        std::string bytes;
    };
    // Whitespace is skipped and the first = ends the text, whatever follows. A lone character left
    // over at that point is dropped, as in QUJDQ===, but without a = an incomplete group fails.
    // Failure also empties the output, even after whole groups, as in QUJDQ.
    const Case cases[] = {
        {u"QUJD\r\n", true, "ABC"}, {u"", true, ""},
        {u" \t\r\n", true, ""},     {u"Q U\tJ\nD", true, "ABC"},
        {u"QQ==", true, "A"},       {u"QQ=", true, "A"},
        {u"QUI=", true, "AB"},      {u"QUJD=QUJD", true, "ABC"},
        {u"QUJD=", true, "ABC"},    {u"QUJDQ===", true, "ABC"},
        {u"=QUJD", true, ""},       {u"QQ=*garbage", true, "A"},
        {u"QUJ", false, ""},        {u"Q", false, ""},
        {u"QUJDQ", false, ""},      {u"QU*D", false, ""},
        {u"QUJD\u00C4", false, ""}, {u"QUJ\uFF24", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.text));
        Blob bytes = {9, 9};
        EXPECT_EQ(m_coder.Decode(c.text, bytes), c.ok);
        EXPECT_EQ(bytes, Bytes(c.bytes));
    }
}

TEST_F(Base64CodingTest, FailuresLogTheirPlace) {
    Blob bytes;
    EXPECT_FALSE(m_coder.Decode(u"QUJ", bytes));
    EXPECT_TRUE(Logged("Not enough translatable data"));
    EXPECT_FALSE(m_coder.Decode(u"QU*D", bytes));
    // The first number is the place in the group of four, the second the place in the whole text,
    // both counted from 1.
    EXPECT_TRUE(Logged("Character 3 Failed translation at index 3"));
    EXPECT_FALSE(m_coder.Decode(u"*QUJ", bytes));
    EXPECT_TRUE(Logged("Character 1 Failed translation at index 1"));
    // Skipped characters count in the position.
    EXPECT_FALSE(m_coder.Decode(u"QUJD\r\nQ-", bytes));
    EXPECT_TRUE(Logged("Character 2 Failed translation at index 8"));
    EXPECT_FALSE(m_coder.Decode(u"QUJ.", bytes));
    EXPECT_TRUE(Logged("Character 4 Failed translation at index 4"));
}

}  // namespace
}  // namespace halyard
