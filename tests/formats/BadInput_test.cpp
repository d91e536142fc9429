// Untrusted input: broken texts are read as far as they are sound, with issues naming line and
// problem; limits refuse what is too large; the merge stays exact on the odd structures the
// fuzzers found.
#include <gtest/gtest.h>

#include <string>

#include "formats/FormatsTestUtil.h"
#include "formats/ItemFormat.h"
#include "toolbox/XCalendar.h"
#include "toolbox/XCard.h"
#include "toolbox/XNote.h"

namespace halyard {
namespace {

bool HasIssue(const ReadResult& r, const std::string& described) {
    for (const FormatIssue& issue : r.issues) {
        if (issue.Describe().find(described) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string AllIssues(const ReadResult& r) {
    std::string all;
    for (const FormatIssue& issue : r.issues) {
        all += issue.Describe() + "\n";
    }
    return all;
}

struct BadCase {
    const char* name;
    std::string text;
    ItemFormat format;
    size_t items;
    const char* issue;  // a part of one issue's description
};

TEST(BadInput, BrokenTextsAreReadAsFarAsTheyAreSound) {
    const BadCase cases[] = {
        {"unterminated card", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\n", ItemFormat::VCard30, 0,
         "line 1: VCARD begun here has no END:VCARD"},
        {"second card unterminated", "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\nBEGIN:VCARD\r\nFN:B\r\n",
         ItemFormat::VCard30, 1, "line 4: VCARD begun here has no END:VCARD"},
        {"END without BEGIN", "END:VEVENT\r\nBEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n",
         ItemFormat::VCard30, 1, "line 1: END:VEVENT without BEGIN; ignored"},
        {"line without colon", "BEGIN:VCARD\r\nFN:A\r\ngarbage\r\nEND:VCARD\r\n",
         ItemFormat::VCard30, 1, "line 3: not a content line"},
        {"no vCard at all", "hello\r\n", ItemFormat::VCard30, 0, "no BEGIN:VCARD in the text"},
        {"not a vCard", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", ItemFormat::VCard30, 0,
         "VCALENDAR is not a vCard; skipped"},
        {"bad date",
         "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:x\r\nDTSTART:2024-13-45\r\nEND:VEVENT\r\n"
         "END:VCALENDAR\r\n",
         ItemFormat::ICalendar20, 1, "line 4: DTSTART \"2024-13-45\" is not a date"},
        {"unknown zone",
         "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART;TZID=Nowhere/Land:20240101T100000\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n",
         ItemFormat::ICalendar20, 1, "line 3: unknown time zone \"Nowhere/Land\""},
        {"bad rule",
         "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nRRULE:FREQ=SOMETIMES\r\nEND:VEVENT\r\n"
         "END:VCALENDAR\r\n",
         ItemFormat::ICalendar20, 1, "line 3: RRULE is not a recurrence rule; ignored"},
        {"bad duration",
         "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART:20240101T100000Z\r\nDURATION:P1X\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n",
         ItemFormat::ICalendar20, 1, "line 4: DURATION is not a duration"},
        {"not an item", "BEGIN:VCALENDAR\r\nBEGIN:VFREEBUSY\r\nEND:VFREEBUSY\r\nEND:VCALENDAR\r\n",
         ItemFormat::ICalendar20, 0, "line 2: VFREEBUSY is not an item; skipped"},
        {"invalid UTF-8 and NUL bytes",
         std::string("BEGIN:VCARD\r\nFN:\xFF\xFE\0x\r\nEND:VCARD\r\n", 33), ItemFormat::VCard30, 1,
         ""},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReadResult r = ReadItems(c.text, c.format);
        EXPECT_EQ(r.items.size(), c.items);
        if (*c.issue) {
            EXPECT_TRUE(HasIssue(r, c.issue)) << AllIssues(r);
        } else {
            EXPECT_TRUE(r.issues.empty()) << AllIssues(r);
        }
    }
    ReadResult utf = ReadItems(cases[11].text, ItemFormat::VCard30);
    ASSERT_EQ(utf.items.size(), 1u);
    EXPECT_EQ(ValueOf(*utf.items[0], CXCard::PARAM_NAME_FORMATTED), Text(u"\uFFFD\uFFFD\0x", 4));
}

TEST(BadInput, LimitsRefuseWhatIsTooLarge) {
    FormatLimits small;
    small.maxInputBytes = 1000;
    small.maxLines = 50;
    small.maxObjects = 3;
    small.maxLinesPerObject = 10;
    auto card = [](int lines) {
        std::string text = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
        for (int i = 0; i < lines; ++i) {
            text += "X-A:1\r\n";
        }
        return text + "END:VCARD\r\n";
    };
    ReadResult big = ReadItems(std::string(1001, 'x'), ItemFormat::VCard30, small);
    EXPECT_TRUE(big.items.empty());
    EXPECT_TRUE(HasIssue(big, "the input has 1001 bytes, more than the limit of 1000"));
    ReadResult longCard = ReadItems(card(20) + card(1), ItemFormat::VCard30, small);
    EXPECT_EQ(longCard.items.size(), 1u);
    EXPECT_TRUE(HasIssue(longCard, "line 1: VCARD with more than 10 lines; skipped"));
    ReadResult many = ReadItems(card(0) + card(0) + card(0) + card(0), ItemFormat::VCard30, small);
    EXPECT_EQ(many.items.size(), 3u);
    EXPECT_TRUE(HasIssue(many, "line 10: more than 3 objects; the rest is not read"));
    std::string deep;
    for (int i = 0; i < 20; ++i) {
        deep += "BEGIN:X\r\n";
    }
    EXPECT_TRUE(HasIssue(ReadItems(deep, ItemFormat::ICalendar20),
                         "line 17: components nested deeper than 16"));

    // A million properties in one card: refused as one object, in time linear in the input.
    ReadResult million = ReadItems(card(1'000'000), ItemFormat::VCard30);
    EXPECT_TRUE(million.items.empty());
    EXPECT_TRUE(HasIssue(million, "line 1: VCARD with more than 20000 lines; skipped"));
    // A 50 MB photo is carried through the read and the merge untouched.
    std::string photo = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:P\r\nPHOTO;ENCODING=b;TYPE=JPEG:" +
                        std::string(50u << 20, 'A') + "\r\nEND:VCARD\r\n";
    ReadResult withPhoto = ReadItems(photo, ItemFormat::VCard30);
    ASSERT_EQ(withPhoto.items.size(), 1u);
    withPhoto.items[0]->SetValue(CXCard::PARAM_NAME_FORMATTED, u"Q");
    std::string merged = MergeItem(photo, *withPhoto.items[0]);
    EXPECT_EQ(merged.size(), photo.size());
    EXPECT_EQ(merged.substr(0, 34), "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Q\r\nPH");
}

TEST(BadInput, EveryPrefixOfATextReadsAndMerges) {
    const std::string texts[] = {
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BC=\r\n"
        "ller;Hans\r\nTEL;HOME:1\r\nitem1.ADR;TYPE=\"work,pref\":;;S;T;;;\r\nEND:VCARD\r\n",
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Z\r\nBEGIN:STANDARD\r\n"
        "DTSTART:19700101T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
        "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:u\r\nDTSTART;TZID=Z:20240101T100000\r\n"
        "RRULE:FREQ=MONTHLY;BYDAY=-1FR\r\nBEGIN:VALARM\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n",
    };
    for (const std::string& text : texts) {
        for (size_t n = 0; n <= text.size(); ++n) {
            std::string prefix = text.substr(0, n);
            ItemFormat format = DetectFormat(prefix);
            ReadResult r = ReadItems(prefix, format);
            if (format == ItemFormat::PlainText) {
                continue;  // too short to name its format: a note
            }
            // The whole object or nothing of it: a cut object is never an item.
            EXPECT_EQ(r.items.size(), n >= text.size() - 2 ? 1u : 0u) << n;
            if (!r.items.empty()) {
                EXPECT_EQ(MergeItem(prefix, *r.items[0]), prefix);
            } else {
                auto item = CreateXObject(format == ItemFormat::VCard21 ? XCARD : XEVENT);
                EXPECT_THROW(MergeItem(prefix, *item), FormatError) << n;
            }
        }
    }
}

TEST(BadInput, MergeStaysExactOnOddStructures) {
    // A component left open inside the card: new lines go in front of it, where the card's own
    // properties are.
    const std::string open =
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN:A;B\r\nBEGIN:X-INNER\r\nX-Y:1\r\nEND:VCARD\r\n";
    auto card = std::move(ReadItems(open, ItemFormat::VCard21).items.at(0));
    card->SetValue(CXCard::PARAM_NAME_FORMATTED, u"B A");
    std::string merged = MergeItem(open, *card);
    EXPECT_EQ(merged,
              "BEGIN:VCARD\r\nVERSION:2.1\r\nN:A;B\r\nFN:B A\r\nBEGIN:X-INNER\r\nX-Y:1\r\n"
              "END:VCARD\r\n");
    EXPECT_EQ(
        ValueOf(*ReadItems(merged, ItemFormat::VCard21).items.at(0), CXCard::PARAM_NAME_FORMATTED),
        u"B A");

    // A second DESCRIPTION is not read while the first stands; a value removed takes the
    // duplicates with it, so that none of them becomes the value.
    const std::string twice =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nSUMMARY:S\r\nDESCRIPTION:first\r\n"
        "DESCRIPTION:second\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    auto event = std::move(ReadItems(twice, ItemFormat::ICalendar20).items.at(0));
    EXPECT_EQ(ValueOf(*event, CXCalendar::PARAM_DESCRIPTION), u"first");
    event->SetValue(CXCalendar::PARAM_DESCRIPTION, u"changed");
    EXPECT_NE(MergeItem(twice, *event).find("DESCRIPTION:changed\r\nDESCRIPTION:second\r\n"),
              std::string::npos);
    event->RemoveParameter(CXCalendar::PARAM_DESCRIPTION);
    std::string without = MergeItem(twice, *event);
    EXPECT_EQ(without.find("DESCRIPTION"), std::string::npos) << without;

    // A broken line (no ':') in front of END: a new line goes in front of it, not behind it
    // where a reader would join the two.
    const std::string broken =
        "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VTODO\r\nUID:t\r\nDESCRI;Business\r\n"
        "END:VTODO\r\nEND:VCALENDAR\r\n";
    auto todo = std::move(ReadItems(broken, ItemFormat::VCalendar10).items.at(0));
    todo->SetValue(CXCalendar::PARAM_SUMMARY, u"Added");
    std::string withSummary = MergeItem(broken, *todo);
    EXPECT_EQ(withSummary,
              "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VTODO\r\nUID:t\r\nSUMMARY:Added\r\n"
              "DESCRI;Business\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
    EXPECT_EQ(ValueOf(*ReadItems(withSummary, ItemFormat::VCalendar10).items.at(0),
                      CXCalendar::PARAM_SUMMARY),
              u"Added");

    // A quoted-printable line whose soft break stays open (a blank line follows it) would take a
    // new line behind it in: the new line goes in front of it.
    const std::string open21 =
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN:A;B\r\nNOTE;ENCODING=QUOTED-PRINTABLE:abc=\r\n\r\n"
        "END:VCARD\r\n";
    auto card21 = std::move(ReadItems(open21, ItemFormat::VCard21).items.at(0));
    card21->SetValue(CXCard::PARAM_NAME_FORMATTED, u"B A");
    EXPECT_EQ(MergeItem(open21, *card21),
              "BEGIN:VCARD\r\nVERSION:2.1\r\nN:A;B\r\nFN:B A\r\n"
              "NOTE;ENCODING=QUOTED-PRINTABLE:abc=\r\n\r\nEND:VCARD\r\n");

    // Exception dates of mixed forms keep each its own form: the UTC one does not take the zone
    // of the first, and no VTIMEZONE is added for a change elsewhere.
    const std::string mixed =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:m\r\nSUMMARY:S\r\n"
        "DTSTART;TZID=Europe/Berlin:20240304T100000\r\n"
        "EXDATE;TZID=Europe/Berlin:20240311T100000\r\nEXDATE:20240318T090000Z\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n";
    auto series = std::move(ReadItems(mixed, ItemFormat::ICalendar20).items.at(0));
    EXPECT_EQ(MergeItem(mixed, *series), mixed);
    series->SetValue(CXCalendar::PARAM_SUMMARY, u"T");
    std::string renamed = mixed;
    renamed.replace(renamed.find("SUMMARY:S"), 9, "SUMMARY:T");
    EXPECT_EQ(MergeItem(mixed, *series), renamed);

    // A long quoted-printable value gets its soft breaks in the value only: the parameters
    // before it stay on the first line, whatever their length.
    auto note = CreateXObject(XCARD);
    note->SetValue(CXCard::PARAM_COMMENT, Text(100, u'\u00e9'));
    std::string v21 = WriteItem(*note, ItemFormat::VCard21);
    EXPECT_NE(v21.find("\r\nNOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=A9"),
              std::string::npos);
    EXPECT_EQ(ValueOf(*ReadItems(v21, ItemFormat::VCard21).items.at(0), CXCard::PARAM_COMMENT),
              Text(100, u'\u00e9'));
}

}  // namespace
}  // namespace halyard
