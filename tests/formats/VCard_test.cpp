// Contacts in vCard 2.1, 3.0 and 4.0: round trips, the spellings of real writers, merge.
#include <gtest/gtest.h>

#include <string>

#include "formats/FormatsTestUtil.h"
#include "formats/ItemFormat.h"
#include "toolbox/XCard.h"

namespace halyard {
namespace {

using C = CXCard;

// Builds the contact for the round trips. Its values hold characters that carry meaning in vCard
// text, such as the semicolon in the street, the comma in the organisation name, the backslash in
// the title and the line break in the comment, so a missing escape shows up as a changed or split
// value. It sets no PARAM_VERSION, which the caller has to allow for. A value added here must
// survive in 2.1, 3.0 and 4.0 alike, as the test makes no exception per version.
std::unique_ptr<CXObject> FullContact() {
    auto card = CreateXObject(XCARD);
    const std::pair<int32_t, const char*> values[] = {
        {CXObject::PARAM_UID, "uid-17@example.org"},
        {CXObject::PARAM_LAST_MODIFIED, "20240131T101500Z"},
        {C::PARAM_NAME_FORMATTED, "Dr. Anna Maria Öberg-Smith, PhD"},
        {C::PARAM_NAME_FAMILY, "Öberg-Smith"},
        {C::PARAM_NAME_GIVEN, "Anna"},
        {C::PARAM_NAME_ADDITIONAL, "Maria"},
        {C::PARAM_NAME_PREFIX, "Dr."},
        {C::PARAM_NAME_SUFFIX, "PhD"},
        {C::PARAM_BIRTHDAY, "1980-02-29"},
        {C::PARAM_HOME_ADDR_POST_OFFICE, "PO 12"},
        {C::PARAM_HOME_ADDR_EXTENDED, "Flat 3"},
        {C::PARAM_HOME_ADDR_STREET, "Hauptstraße 1; Hinterhaus"},
        {C::PARAM_HOME_ADDR_LOCALITY, "Linz"},
        {C::PARAM_HOME_ADDR_REGION, "OÖ"},
        {C::PARAM_HOME_ADDR_POSTAL_CODE, "4040"},
        {C::PARAM_HOME_ADDR_COUNTRY, "Austria"},
        {C::PARAM_WORK_ADDR_STREET, "1 Main St, Suite 5"},
        {C::PARAM_WORK_ADDR_LOCALITY, "Springfield"},
        {C::PARAM_WORK_ADDR_COUNTRY, "USA"},
        {C::PARAM_HOME_PHONE, "+43 732 1111"},
        {C::PARAM_HOME_FAX, "+43 732 1112"},
        {C::PARAM_WORK_PHONE, "+1 555 0100"},
        {C::PARAM_WORK_FAX, "+1 555 0101"},
        {C::PARAM_CELL_PHONE, "+43 664 2222"},
        {C::PARAM_PAGER, "12345"},
        {C::PARAM_OTHER_PHONE, "+44 20 7946 0000"},
        {C::PARAM_INTERNET_EMAIL, "anna@example.org"},
        {C::PARAM_X400_EMAIL, "G=Anna;S=Smith;O=Example;C=AT"},
        {C::PARAM_TITLE, "Chief \\ Engineer"},
        {C::PARAM_ROLE, "Lead"},
        {C::PARAM_ORG_NAME, "Example, Inc."},
        {C::PARAM_ORG_UNIT, "R&D"},
        {C::PARAM_COMMENT, "Line one\nLine two: with colon, comma; semicolon"},
        {C::PARAM_URL, "https://example.org/~anna"},
        {C::PARAM_YOMI_FIRST_NAME, "アンナ"},
        {C::PARAM_YOMI_LAST_NAME, "エーベルク"},
        {C::PARAM_GEO, "48.3;14.28"},
        {C::PARAM_ACCURACY, "25"},
        {C::PARAM_GEODETIC_DATUM, "WGS-84"},
        {C::PARAM_WIRELESS_VILLAGE_ID, "wv:anna@example.org"},
    };
    for (const auto& [id, v] : values) {
        card->AddValue(id, T(v));
    }
    // Both ids already have a value from the table, so each now holds two. ExpectSameParameters
    // compares values by position, so a reader that swaps them or drops the second one fails.
    card->AddValue(C::PARAM_INTERNET_EMAIL, u"anna.work@example.com");
    card->AddValue(C::PARAM_CELL_PHONE, u"+43 664 3333");
    return card;
}

const ItemFormat kCardFormats[] = {ItemFormat::VCard21, ItemFormat::VCard30, ItemFormat::VCard40};

// Compares in both directions: item against item, then text against text. The second comparison
// catches a writer whose output depends on something the reader does not restore.
TEST(VCard, EveryMappedParameterSurvivesItemTextItem) {
    auto card = FullContact();
    for (ItemFormat f : kCardFormats) {
        SCOPED_TRACE(std::string(VersionOf(f)));
        std::string text = WriteItem(*card, f);
        ReadResult r = ReadItems(text, f);
        // Stops unless exactly one item came back, because front() on an empty vector is
        // undefined.
        ASSERT_EQ(r.items.size(), 1u) << text;
        // The streamed operand is evaluated only when the expectation fails, that is when there is
        // at least one issue, so front() is not called on an empty list.
        EXPECT_TRUE(r.issues.empty()) << r.issues.front().Describe();
        auto back = std::move(r.items.front());
        // The version is what the text declared.
        EXPECT_EQ(ToUtf8(ValueOf(*back, CXObject::PARAM_VERSION)), VersionOf(f));
        // Reading added a version that the source contact does not have, so it has to go before
        // the comparison. The text written from this item below must still match, so the VERSION
        // line has to come from the format argument and not from the parameter.
        back->RemoveParameter(CXObject::PARAM_VERSION);
        ExpectSameParameters(*card, *back);
        // And the text read again writes the same text.
        EXPECT_EQ(WriteItem(*back, f), text);
    }
}

// The same name must appear as quoted-printable in 2.1, where the two UTF-8 bytes of ö become
// =C3=B6, and as plain UTF-8 in 3.0. The comment of 200 characters cannot fit into two lines of
// 76, so both texts have to fold.
TEST(VCard, WriterFoldsLongLinesAndEncodesEachVersionsWay) {
    auto card = CreateXObject(XCARD);
    card->SetValue(C::PARAM_NAME_FORMATTED, T("Jörg"));
    card->SetValue(C::PARAM_COMMENT, Text(200, u'x'));
    std::string v21 = WriteItem(*card, ItemFormat::VCard21);
    EXPECT_NE(v21.find("FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:J=C3=B6rg\r\n"),
              std::string::npos)
        << v21;
    std::string v30 = WriteItem(*card, ItemFormat::VCard30);
    EXPECT_NE(v30.find("FN:Jörg\r\n"), std::string::npos);
    for (const std::string& text : {v21, v30}) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            // A line without CRLF ends the test here. Going on would compute npos + 2, which wraps
            // around to 1 and sends the loop back to the start of the text.
            ASSERT_NE(end, std::string::npos);
            // Counts bytes, not characters, and leaves out the CRLF.
            EXPECT_LE(end - start, 76u);
            start = end + 2;
        }
    }
}

// One row of the spelling table: a complete card and the first value that parameter `id` must have
// after reading, in UTF-8. `name` serves only to identify the row in a failure.
struct SpellingCase {
    const char* name;
    const char* text;
    int32_t id;
    const char* expected;
};

// How real writers spell the same things.
const SpellingCase kSpellings[] = {
    {"3.0 type list", "BEGIN:VCARD\r\nVERSION:3.0\r\nTEL;TYPE=home,voice:1\r\nEND:VCARD\r\n",
     C::PARAM_HOME_PHONE, "1"},
    {"3.0 repeated TYPE", "BEGIN:VCARD\r\nVERSION:3.0\r\nTEL;TYPE=WORK;TYPE=FAX:2\r\nEND:VCARD\r\n",
     C::PARAM_WORK_FAX, "2"},
    {"2.1 bare words", "BEGIN:VCARD\nVERSION:2.1\nTEL;CELL;PREF:3\nEND:VCARD\n",
     C::PARAM_CELL_PHONE, "3"},
    {"lower-case type=",
     "BEGIN:VCARD\r\nVERSION:3.0\r\nTEL;type=PAGER;type=pref:4\r\nEND:VCARD\r\n", C::PARAM_PAGER,
     "4"},
    {"4.0 quoted list",
     "BEGIN:VCARD\r\nVERSION:4.0\r\nTEL;TYPE=\"home,fax\";VALUE=uri:tel:5\r\nEND:VCARD\r\n",
     C::PARAM_HOME_FAX, "5"},
    {"grouped property",
     "BEGIN:VCARD\r\nVERSION:3.0\r\nitem1.EMAIL;type=INTERNET:a@b.c\r\nitem1.X-ABLabel:x\r\nEND:"
     "VCARD\r\n",
     C::PARAM_INTERNET_EMAIL, "a@b.c"},
    {"folded line", "BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:one\r\n  two\r\n\tthree\r\nEND:VCARD\r\n",
     C::PARAM_COMMENT, "one twothree"},
    {"3.0 escapes", "BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:a\\nb\\, c\\; d\\\\\r\nEND:VCARD\r\n",
     C::PARAM_COMMENT, "a\nb, c; d\\"},
    {"2.1 quoted-printable soft breaks",
     "BEGIN:VCARD\r\nVERSION:2.1\r\nNOTE;ENCODING=QUOTED-PRINTABLE:a=0D=0Ab=\r\nc\r\nEND:VCARD\r\n",
     C::PARAM_COMMENT, "a\nbc"},
    {"escape split over a soft break",
     "BEGIN:VCARD\nVERSION:2.1\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=D0=9A==\nD0=A1;\nEND:"
     "VCARD\n",
     C::PARAM_NAME_FAMILY, "КС"},
    {"Shift_JIS charset",
     "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=SHIFT_JIS:\x83\x65\x83\x58\x83\x67\r\nEND:VCARD\r\n",
     C::PARAM_NAME_FAMILY, "テスト"},
    {"doubled CR line ends", "BEGIN:VCARD\r\r\nVERSION:3.0\r\r\nFN:Doubled\r\r\nEND:VCARD\r\r\n",
     C::PARAM_NAME_FORMATTED, "Doubled"},
    {"fold inside a UTF-8 sequence",
     "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:\xCE\r\n \xB1\xCE\xB2\r\nEND:VCARD\r\n",
     C::PARAM_NAME_FORMATTED, "αβ"},
    {"untyped ADR fills home",
     "BEGIN:VCARD\r\nVERSION:3.0\r\nADR:;;Street 1;Town;;;\r\nEND:VCARD\r\n",
     C::PARAM_HOME_ADDR_LOCALITY, "Town"},
    {"lower-case property name", "BEGIN:VCARD\r\nVERSION:2.1\r\nNote:lower\r\nEND:VCARD\r\n",
     C::PARAM_COMMENT, "lower"},
    {"4.0 geo URI", "BEGIN:VCARD\r\nVERSION:4.0\r\nGEO:geo:48.3,14.28;u=10\r\nEND:VCARD\r\n",
     C::PARAM_GEO, "48.3;14.28"},
    {"REV in extended form",
     "BEGIN:VCARD\r\nVERSION:4.0\r\nREV:2024-01-31T10:15:00+01:00\r\nEND:VCARD\r\n",
     CXObject::PARAM_LAST_MODIFIED, "20240131T091500Z"},
    {"phonetic names", "BEGIN:VCARD\r\nVERSION:3.0\r\nX-PHONETIC-LAST-NAME:ヤマダ\r\nEND:VCARD\r\n",
     C::PARAM_YOMI_LAST_NAME, "ヤマダ"},
};

// Unfolding removes the line break and one blank, so "one", two blanks, "two", then a tab and
// "three" gives "one twothree". Lines have to be joined before bytes are decoded: CE and B1 stand
// on two lines but form one α, and "=D0=9A==" followed by "D0=A1" is =D0=9A=D0=A1, which is КС.
// The REV row turns 10:15 at +01:00 into 09:15Z.
TEST(VCard, ReadsTheSpellingsOfRealWriters) {
    for (const SpellingCase& c : kSpellings) {
        SCOPED_TRACE(c.name);
        // The format argument is 3.0 for the whole table, although some rows declare 2.1 or 4.0.
        // Those rows must still give their values, so the argument may not stop the reader from
        // handling what the text declares.
        ReadResult r = ReadItems(c.text, ItemFormat::VCard30);
        // A fatal assertion leaves the whole test, so a row that yields no item also keeps the
        // later rows from running. A wrong value does not.
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_EQ(ToUtf8(ValueOf(*r.items[0], c.id)), c.expected);
    }
}

// The original holds things a fresh write could not be expected to reproduce: a group prefix, an
// unknown property with a quoted parameter, a folded photo and type lists in two spellings. The
// merge must carry them over as they stand.
TEST(VCard, MergeRewritesOnlyChangedPropertiesAndKeepsTheRest) {
    const std::string original =
        "BEGIN:VCARD\r\n"
        "VERSION:3.0\r\n"
        "PRODID:-//Apple Inc.//iOS 5.0.1//EN\r\n"
        "N:Doe;John;;;\r\n"
        "FN:John Doe\r\n"
        "item1.TEL;type=CELL;type=pref:+1 555 0001\r\n"
        "item1.X-ABLabel:mobile\r\n"
        "TEL;TYPE=HOME,VOICE:+1 555 0002\r\n"
        "X-CUSTOM;X-PARAM=\"a,b\":keep me\\, exactly\r\n"
        "PHOTO;ENCODING=b;TYPE=JPEG:AAAA\r\n"
        " BBBB\r\n"
        "NOTE:old note\r\n"
        "END:VCARD\r\n";
    // at(0) throws when nothing was read. The item is moved out of the temporary result, which is
    // gone after this statement.
    auto item = std::move(ReadItems(original, ItemFormat::VCard30).items.at(0));
    // Unchanged item: the text comes back byte for byte.
    EXPECT_EQ(MergeItem(original, *item), original);

    // Four kinds of change: the phone keeps its group and parameters and gets a new value, the
    // comment gains an escaped comma, the email has no line yet and is added before END, and the
    // line of the removed home phone disappears.
    item->SetValue(C::PARAM_CELL_PHONE, u"+1 555 9999");
    item->SetValue(C::PARAM_COMMENT, u"new, note");
    item->SetValue(C::PARAM_INTERNET_EMAIL, u"john@example.org");
    item->RemoveParameter(C::PARAM_HOME_PHONE);
    std::string merged = MergeItem(original, *item);
    const std::string expected =
        "BEGIN:VCARD\r\n"
        "VERSION:3.0\r\n"
        "PRODID:-//Apple Inc.//iOS 5.0.1//EN\r\n"
        "N:Doe;John;;;\r\n"
        "FN:John Doe\r\n"
        "item1.TEL;type=CELL;type=pref:+1 555 9999\r\n"
        "item1.X-ABLabel:mobile\r\n"
        "X-CUSTOM;X-PARAM=\"a,b\":keep me\\, exactly\r\n"
        "PHOTO;ENCODING=b;TYPE=JPEG:AAAA\r\n"
        " BBBB\r\n"
        "NOTE:new\\, note\r\n"
        "EMAIL;TYPE=INTERNET:john@example.org\r\n"
        "END:VCARD\r\n";
    EXPECT_EQ(merged, expected);
    // Reading the merged text must give the edited item again, so the edits are checked as data
    // too and not only as text.
    auto back = std::move(ReadItems(merged, ItemFormat::VCard30).items.at(0));
    back->RemoveParameter(CXObject::PARAM_VERSION);
    item->RemoveParameter(CXObject::PARAM_VERSION);
    ExpectSameParameters(*item, *back);
}

// The five name components share one N line, so changing the given name rewrites the family name
// as well. Since the line keeps its quoted-printable parameter, both have to be encoded: ü becomes
// =C3=BC twice. The bare LF line ends must also stay.
TEST(VCard, MergeIn21ReencodesARewrittenQuotedPrintableValue) {
    const std::string original =
        "BEGIN:VCARD\n"
        "VERSION:2.1\n"
        "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;Hans;;;\n"
        "X-IRMC-LUID:000200000123\n"
        "END:VCARD\n";
    auto item = std::move(ReadItems(original, ItemFormat::VCard21).items.at(0));
    // Makes sure the value was decoded on reading. Otherwise an untouched raw value could pass the
    // comparison below by accident.
    EXPECT_EQ(ToUtf8(ValueOf(*item, C::PARAM_NAME_FAMILY)), "Müller");
    item->SetValue(C::PARAM_NAME_GIVEN, T("Jürgen"));
    EXPECT_EQ(MergeItem(original, *item),
              "BEGIN:VCARD\n"
              "VERSION:2.1\n"
              "N;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=C3=BCrgen;;;\n"
              "X-IRMC-LUID:000200000123\n"
              "END:VCARD\n");
}

// The item matches the second card, so a merge that simply takes the first one would change the
// wrong contact.
TEST(VCard, MergePicksTheCardWithTheItemsUidAndRefusesWhatItCannotRead) {
    const std::string two =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:a\r\nFN:A\r\nEND:VCARD\r\n"
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:b\r\nFN:B\r\nEND:VCARD\r\n";
    auto item = CreateXObject(XCARD);
    item->SetUID(u"b");
    item->SetValue(C::PARAM_NAME_FORMATTED, u"Bee");
    EXPECT_EQ(MergeItem(two, *item),
              "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:a\r\nFN:A\r\nEND:VCARD\r\n"
              "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:b\r\nFN:Bee\r\nEND:VCARD\r\n");
    // The card has no END line. The item itself is valid, so the exception must come from the
    // text.
    EXPECT_THROW(MergeItem("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:x\r\n", *item), FormatError);
    // An event is no contact: neither merging it into a card nor writing it as one may produce any
    // text.
    auto event = CreateXObject(XEVENT);
    EXPECT_THROW(MergeItem(two, *event), FormatError);
    EXPECT_THROW(WriteItem(*event, ItemFormat::VCard30), FormatError);
}

}  // namespace
}  // namespace halyard
