// The real-world corpus (files written by phones, PIMs and servers, quirks included): every file
// reads, a table of expected parameters, and the merge onto each original keeps what it does not
// map.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/FormatsTestUtil.h"
#include "formats/ItemFormat.h"
#include "support/ZoneAndClock.h"
#include "toolbox/XCard.h"
#include "toolbox/XEvent.h"
#include "toolbox/XNote.h"
#include "toolbox/XTodo.h"

namespace halyard {
namespace {

using C = CXCard;
using CAL = CXCalendar;

// A file that can't be opened gives an empty string and no error: the stream insert copies nothing
// and str() stays empty. The OwnFiles test relies on this when it asserts that the text isn't
// empty.
std::string ReadFile(const std::filesystem::path& path) {
    // Binary mode keeps CR and LF exactly as stored. The merge tests compare whole texts byte for
    // byte, and some files carry odd line ends such as doubled CRs, which a text mode translation
    // could alter.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Fixture for the tests that need the corpus folder. SetUp fills m_dir before each test body, and
// Files and Read both build on it, so neither is usable before SetUp has run.
class Corpus : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so the bodies can take m_dir
    // as a non-empty path. A machine without the corpus reports skipped tests and not failures.
    void SetUp() override {
        m_dir = CorpusDir();
        if (m_dir.empty()) {
            GTEST_SKIP() << "the corpus folder is absent (set HALYARD_CORPUS_DIR, or keep "
                            "../../shared/corpus beside the source tree)";
        }
    }
    // Looks only at the top level of the folder, and the extension match is case-sensitive:
    // "a.vcf" is taken, "a.VCF" is not.
    std::vector<std::filesystem::path> Files() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
            std::string ext = entry.path().extension().string();
            if (ext == ".vcf" || ext == ".ics" || ext == ".vcs") {
                files.push_back(entry.path());
            }
        }
        // The order in which a directory iterator yields entries is unspecified, so sorting makes
        // the run order and the failure output repeatable.
        std::sort(files.begin(), files.end());
        return files;
    }
    // The format comes from the text itself and not from the extension, so a row of expected
    // values tests detection and reading together.
    ReadResult Read(const std::string& name) const {
        std::string text = ReadFile(m_dir / name);
        return ReadItems(text, DetectFormat(text));
    }

    // Set anew in SetUp, since each test gets its own fixture object. It is empty when no corpus
    // was found.
    std::filesystem::path m_dir;
    // Floating times are read in the machine's zone: a fixed one.
    testing::ScopedZoneAndClock m_zone{testing::UtcZone(), testing::UtcTimeT(2024, 3, 1)};
};

TEST_F(Corpus, EveryFileReadsInItsFormat) {
    std::vector<std::filesystem::path> files = Files();
    // Pins the size of the corpus, so a file that gets lost or is misnamed shows up here. Adding
    // or removing a .vcf, .ics or .vcs file means changing this number. It is an EXPECT, so the
    // files that are there still get tested.
    EXPECT_EQ(files.size(), 46u);
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        std::string text = ReadFile(path);
        ItemFormat format = DetectFormat(text);
        std::string ext = path.extension().string();
        if (ext == ".vcf") {
            // The extension .vcf doesn't tell the version, as 2.1, 3.0 and 4.0 share it, so any
            // format that can hold a card passes. The two calendar extensions each stand for one
            // exact format.
            EXPECT_TRUE(CanHold(format, XCARD));
        } else {
            EXPECT_EQ(format, ext == ".vcs" ? ItemFormat::VCalendar10 : ItemFormat::ICalendar20);
        }
        ReadResult r = ReadItems(text, format);
        EXPECT_FALSE(r.items.empty());
        for (const auto& item : r.items) {
            // Whatever was read writes and reads again in every version of its family.
            for (ItemFormat f : {ItemFormat::VCard21, ItemFormat::VCard30, ItemFormat::VCard40,
                                 ItemFormat::ICalendar20, ItemFormat::VCalendar10}) {
                // Skips the formats that can't carry this type of item. For the others, one
                // written item must come back as exactly one: zero would mean unreadable output,
                // two or more a split item.
                if (CanHold(f, item->GetType())) {
                    EXPECT_EQ(ReadItems(WriteItem(*item, f), f).items.size(), 1u);
                }
            }
        }
    }
}

// One row of the tables kExpected and kOwn: where to look (file, item, parameter, index) and what
// must be found there (value, attribute). The strings are UTF-8 and are compared with converted
// text from the item.
struct Expected {
    const char* file;
    // Zero-based position in ReadResult::items, so 4 means the fifth object read from the file.
    size_t item;
    int32_t id;
    int32_t index;
    const char* value;
    // Compared in every row, so "" demands an empty attribute and doesn't mean "don't care". For
    // times it holds what the value alone no longer shows: "20031029T080000Z" with
    // "TZID=Europe/Paris" is 09:00 on a Paris winter clock, and "VALUE=DATE" marks a day without a
    // time.
    const char* attribute;
};

// A good share of the items, with the quirk each row shows.
const Expected kExpected[] = {
    // vCard 2.1: quoted-printable, charsets, bare type words.
    {"ezvcard-John_Doe_ANDROID.vcf", 4, C::PARAM_WORK_FAX, 0, "123456", ""},
    {"ezvcard-John_Doe_ANDROID.vcf", 4, C::PARAM_URL, 1, "http://www.company.com", ""},
    {"ezvcard-John_Doe_ANDROID.vcf", 3, C::PARAM_HOME_PHONE, 1, "45678901", ""},
    {"ezvcard-John_Doe_ANDROID.vcf", 2, C::PARAM_NAME_FORMATTED, 0, "Ñ Ñ Ñ Ñ Ñ ", ""},
    {"ezvcard-John_Doe_MS_OUTLOOK.vcf", 0, C::PARAM_WORK_ADDR_LOCALITY, 0, "Albaney", ""},
    {"ezvcard-John_Doe_MS_OUTLOOK.vcf", 0, CXObject::PARAM_LAST_MODIFIED, 0, "20120305T131933Z",
     ""},
    {"ezvcard-outlook-2003.vcf", 0, C::PARAM_COMMENT, 0,
     "This is the note field!!\nSecond line\n\nThird line is empty\n", ""},
    {"ezvcard-outlook-2003.vcf", 0, C::PARAM_ORG_NAME, 0, "Company, The", ""},
    {"gammu-se-1.vcf", 0, C::PARAM_WORK_ADDR_LOCALITY, 0, "Saint Martin d'Hères", ""},
    {"gammu-se-1.vcf", 0, C::PARAM_INTERNET_EMAIL, 2, "yves@yclaurent.fr", ""},
    {"gammu-quoted-printable-new-line.vcf", 0, C::PARAM_NAME_GIVEN, 0, "ПОРКС", ""},
    {"aosp-v21_japanese_2.vcf", 0, C::PARAM_COMMENT, 0, "メモ", ""},
    {"aosp-v21_japanese_2.vcf", 0, C::PARAM_NAME_FAMILY, 0, "安藤", ""},
    {"aosp-v21_multiple_entry.vcf", 0, C::PARAM_NAME_FAMILY, 0, "安藤ロイド3", ""},
    {"aosp-v21_multiple_entry.vcf", 1, C::PARAM_PAGER, 0, "14", ""},
    {"aosp-v21_multiple_entry.vcf", 2, C::PARAM_OTHER_PHONE, 3, "20", ""},
    {"kcontacts-vcard10.vcf", 3, C::PARAM_TITLE, 0, "Facharzt für Allgemeinmedizin", ""},
    {"kcontacts-vcard10.vcf", 0, C::PARAM_ORG_NAME, 0, "Bike Shop", ""},
    {"opensync-kdepim-special-2.1.vcf", 0, C::PARAM_HOME_FAX, 1, "fax", ""},
    {"opensync-kdepim-special-2.1.vcf", 0, C::PARAM_HOME_ADDR_STREET, 0, "HomeAddress1\nmultine",
     ""},
    // vCard 3.0: groups, doubled CRs, folds inside characters, escapes.
    {"ezvcard-John_Doe_IPHONE.vcf", 0, C::PARAM_PAGER, 0, "905-111-1234", ""},
    {"ezvcard-John_Doe_IPHONE.vcf", 0, C::PARAM_NAME_ADDITIONAL, 0, "Richter,James", ""},
    {"ezvcard-John_Doe_IPHONE.vcf", 0, C::PARAM_BIRTHDAY, 0, "2012-06-06", ""},
    {"ezvcard-John_Doe_MAC_ADDRESS_BOOK.vcf", 0, C::PARAM_WORK_ADDR_STREET, 0,
     "Street4\nBuilding 6\nFloor 8", ""},
    {"ezvcard-John_Doe_EVOLUTION.vcf", 0, C::PARAM_NAME_FORMATTED, 0,
     "Mr. John Richter, James Doe Sr.", ""},
    {"ezvcard-John_Doe_EVOLUTION.vcf", 0, C::PARAM_HOME_ADDR_POST_OFFICE, 0, "ASB-123", ""},
    {"ezvcard-gmail-single2.vcf", 0, C::PARAM_YOMI_FIRST_NAME, 0, "ThePhoneticFirstName", ""},
    {"ezvcard-gmail-single2.vcf", 0, C::PARAM_URL, 5, "http://www.example6.com", ""},
    {"ezvcard-thunderbird-MoreFunctionsForAddressBook-extension.vcf", 0, C::PARAM_PAGER, 0,
     "555-555-4444", ""},
    {"kcontacts-vcard9.vcf", 0, C::PARAM_COMMENT, 0,
     "Длинный комментарий на русском языке, чтобы в результате получилась строка более 70 "
     "символов.",
     ""},
    {"kcontacts-vcard9.vcf", 0, C::PARAM_NAME_FAMILY, 0,
     "123ㄓㄕㄖbcdeαβγδαβγδαβγδαβγδαβγδαβγδαβㄤㄓㄕㄖ", ""},
    {"syncevolution-Google-CardDAV.vcf", 0, C::PARAM_HOME_ADDR_EXTENDED, 0, "neighborhood", ""},
    {"aosp-v30_ios_613_multiline.vcf", 0, C::PARAM_CELL_PHONE, 0, "(650) 555-1212", ""},
    // vCard 4.0.
    {"ezvcard-fullcontact.vcf", 0, C::PARAM_TITLE, 1, "Title2", ""},
    {"ezvcard-fullcontact.vcf", 0, C::PARAM_OTHER_PHONE, 2, "555-555-1119", ""},
    {"ezvcard-issue114.vcf", 0, C::PARAM_WORK_ADDR_STREET, 0, "Dummy-Dummy-Strasse 1", ""},
    {"ezvcard-issue114.vcf", 0, C::PARAM_CELL_PHONE, 0, "+49 1234 56789", ""},
    {"aosp-v40_sort_as.vcf", 0, C::PARAM_ORG_UNIT, 0, "検索部門", ""},
    // iCalendar: zones, rules, alarms, attendees.
    {"kcal-AppleICal_1.5.ics", 0, CXEvent::PARAM_TIME_START, 0, "20031029T080000Z",
     "TZID=Europe/Paris"},
    {"kcal-AppleICal_1.5.ics", 2, CXTodo::PARAM_TIME_COMPLETED, 0, "20040323T230000Z", ""},
    {"kcal-AppleICal_1.5.ics", 2, CAL::PARAM_STATUS, 0, "COMPLETED", ""},
    {"kcal-KOrganizer_3.2.ics", 1, CAL::PARAM_RRULE, 0, "W1 MO #2", ""},
    {"kcal-KOrganizer_3.2.ics", 1, CAL::PARAM_CATEGORIES, 1, "Phone Call", ""},
    {"kcal-KOrganizer_3.2.ics", 1, CAL::PARAM_TIME_REMINDER, 0, "20031209T071500Z", ""},
    {"kcal-KOrganizer_3.2.ics", 2, CAL::PARAM_ATTENDEE_NAME, 1, "Hans Wurst", ""},
    {"kcal-KOrganizer_3.2.ics", 3, CXEvent::PARAM_TIME_END, 0, "20031212T000000Z", "VALUE=DATE"},
    {"ical4j-Standup.ics", 0, CXEvent::PARAM_TIME_START, 0, "20090309T223000Z",
     "TZID=Canberra, Melbourne, Sydney"},
    {"ical4j-Standup.ics", 0, CAL::PARAM_RRULE, 0, "W1 MO TU WE TH FR #0", ""},
    {"ical4j-2207678.ics", 0, CXEvent::PARAM_TIME_START, 0, "20081031T013000Z",
     "TZID=Kuala Lumpur, Singapore"},
    {"ical4j-maritz.ics", 0, CAL::PARAM_RRULE, 0, "YM1 7 #0", ""},
    {"ical4j-blalor.ics", 0, CAL::PARAM_EXDATES, 1, "20040224T000000Z", "VALUE=DATE"},
    {"gammu-UK32Holidays.ics", 0, CAL::PARAM_OBJECT_TYPE, 0, "EVENT", ""},
    {"syncevolution-eds_task.ics", 0, CXTodo::PARAM_TIME_DUE, 0, "20090502T170000Z",
     "TZID=/softwarestudio.org/Tzfile/America/New_York"},
    {"syncevolution-eds_memo.ics", 1, CXNote::PARAM_NOTE, 0, "Summary\nBody <<Revision>>", ""},
    {"syncevolution-eds_memo.ics", 3, CXNote::PARAM_NOTE, 0, "Umlaute\nä ö ü Ä Ö Ü", ""},
    {"radicale-event_issue1812.ics", 0, CAL::PARAM_EXDATES, 1, "20240112T180000Z",
     "TZID=Europe/London"},
    {"pyicalendar-alarm_thunderbird_future.ics", 0, CAL::PARAM_TIME_REMINDER, 0, "20241023T134500Z",
     ""},
    {"icaljs-google_birthday.ics", 0, CAL::PARAM_RDATES, 0, "20131210T000000Z", "VALUE=DATE"},
    // vCalendar 1.0.
    {"gammu-p990.vcs", 0, CAL::PARAM_ATTENDEE_STATUS, 1, "NEEDS ACTION", ""},
    {"gammu-p990.vcs", 0, CAL::PARAM_RRULE, 0, "MP1 1+ TH 21001231T000000", ""},
    {"gammu-p990.vcs", 0, CAL::PARAM_TIME_REMINDER, 0, "20061005T075000Z", ""},
    {"gammu-02.vcs", 0, CAL::PARAM_STATUS, 0, "NEEDS ACTION", ""},
    {"gammu-02.vcs", 0, CAL::PARAM_CATEGORIES, 0, "MISCELLANEOUS", ""},
    {"gammu-k770.vcs", 1, CAL::PARAM_RRULE, 0, "YM1 #0", ""},
    {"gammu-outlook.vcs", 0, CXEvent::PARAM_TIME_START, 0, "20100226T080000Z", ""},
    {"kcal-KOrganizer_vCalTestCase01.vcs", 0, CAL::PARAM_RRULE, 0, "MP3 2- FR #17", ""},
    {"kcal-KOrganizer_vCalTestCase05.vcs", 0, CAL::PARAM_RRULE, 0, "W2 MO WE FR 20050630T000000",
     ""},
    {"opensync-todo-full1.vcs", 0, CAL::PARAM_STATUS, 0, "NEEDS ACTION", ""},
    {"opensync-todo-full1.vcs", 0, CAL::PARAM_ATTENDEE_NAME, 0, "Firstname Lastname", ""},
    {"opensync-todo-full1.vcs", 0, CAL::PARAM_CATEGORIES, 1, "Business", ""},
    {"syncevolution-vcal10.vcs", 0, CAL::PARAM_RRULE, 0, "W1 TH 20060427T000000Z", ""},
};

// Walks the table and keeps the last file read in r, so neighbouring rows for one file share a
// single read. Rows may stand in any order, but scattered ones cost another read each.
TEST_F(Corpus, ItemsCarryTheirMappedContent) {
    std::string lastFile;
    ReadResult r;
    for (const Expected& e : kExpected) {
        SCOPED_TRACE(std::string(e.file) + " item " + std::to_string(e.item) + " " +
                     ToUtf8(GetParameterName(e.id)));
        // Compares the characters and not the pointers, as lastFile is a std::string. It starts
        // empty, so the first row always reads its file.
        if (lastFile != e.file) {
            r = Read(e.file);
            lastFile = e.file;
        }
        // Must be an ASSERT: the next lines index the vector, and going on with a missing item
        // would read past its end. A wrong value below only fails its own row.
        ASSERT_LT(e.item, r.items.size());
        EXPECT_EQ(ToUtf8(ValueOf(*r.items[e.item], e.id, e.index)), e.value);
        EXPECT_EQ(ToUtf8(AttributeOf(*r.items[e.item], e.id, e.index)), e.attribute);
    }
}

// The physical lines of a text, with their line ends.
std::vector<std::string> Lines(const std::string& text) {
    // Joining the returned pieces gives the text back exactly. "A\r\nB" becomes "A\r\n" and "B"; a
    // last line without a line end is kept, and an empty text gives no lines.
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The npos case must be caught before adding 1: npos + 1 wraps to 0, which would send the
        // loop back to the start of the text.
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// True when the line begins with one of the names and the name ends there: "FN:Bob" and
// "FN;CHARSET=UTF-8:Bob" match "FN", while "FNX:1" doesn't. Case counts, and a group prefix as in
// "item1.FN" prevents a match.
bool StartsProperty(const std::string& line, const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        // The length test comes first so that line[n.size()] is a real character of the line. CR
        // and LF count as ends of the name because a fold can fall right after it.
        if (line.size() > n.size() && line.compare(0, n.size(), n) == 0 &&
            std::string_view(":;\r\n").find(line[n.size()]) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Two merges per file: first with the object as read, which must give back the original bytes,
// then with one changed text. After the second, the lines of the original are looked up in the
// merged text, leaving out those of the changed property.
TEST_F(Corpus, MergeOntoEachOriginalKeepsWhatItDoesNotMap) {
    for (const auto& path : Files()) {
        SCOPED_TRACE(path.filename().string());
        std::string original = ReadFile(path);
        ReadResult r = ReadItems(original, DetectFormat(original));
        // Stops before items[0] is touched, which would be undefined on an empty vector.
        ASSERT_FALSE(r.items.empty());
        // A reference into r, so SetValue below changes the object that r owns, and r has to stay
        // alive and unmodified in size until the last use of item.
        CXObject& item = *r.items[0];
        // The first object read is the one the merge finds: unchanged, nothing changes.
        EXPECT_EQ(MergeItem(original, item), original);
        // A new name or summary changes those lines only; every other line stays, in order.
        int32_t id = item.GetType() == XCARD   ? C::PARAM_NAME_FORMATTED
                     : item.GetType() == XNOTE ? CXNote::PARAM_NOTE
                                               : CAL::PARAM_SUMMARY;
        // Has to fit the id chosen above: these are the properties whose lines may differ after
        // the change. A note lists two, since its single text can be spread over SUMMARY and
        // DESCRIPTION, as the rows for syncevolution-eds_memo.ics show with "Summary\nBody
        // <<Revision>>".
        std::vector<std::string> names = item.GetType() == XCARD ? std::vector<std::string>{"FN"}
                                         : item.GetType() == XNOTE
                                             ? std::vector<std::string>{"SUMMARY", "DESCRIPTION"}
                                             : std::vector<std::string>{"SUMMARY"};
        // The comma and the "ä" are there on purpose to exercise the writer: a comma needs
        // escaping in some of the formats, and a non-ASCII letter needs a suitable charset or
        // encoding. The read below must return both intact.
        item.SetValue(id, T("Neuer Name, geändert"));
        std::string merged = MergeItem(original, item);
        ReadResult again = ReadItems(merged, DetectFormat(merged));
        // The merge may neither drop nor add objects, also in files that hold several and where
        // only the first was changed.
        ASSERT_EQ(again.items.size(), r.items.size());
        EXPECT_EQ(ToUtf8(ValueOf(*again.items[0], id)), "Neuer Name, geändert");
        // From here on the check is for an ordered subsequence: each original line outside the
        // changed property must occur in the merged text after the previous match. Additional
        // lines in the merged text are accepted, so a rewritten property may take more lines than
        // before.
        std::vector<std::string> kept = Lines(merged);
        size_t at = 0;
        // State carried from line to line: whether the current line belongs to a changed property,
        // and whether the line before ended in a quoted-printable soft break.
        bool inChanged = false, softBreak = false;
        for (const std::string& line : Lines(original)) {
            // Folds and quoted-printable soft breaks continue the line before.
            bool continued = (!line.empty() && (line[0] == ' ' || line[0] == '\t')) || softBreak;
            // A continuation inherits the verdict of the line it continues. With
            // "SUMMARY;ENCODING=QUOTED-PRINTABLE:Ne=" followed by "uer", the first line sets
            // inChanged and softBreak, so the second is skipped too although it starts with no
            // property name.
            inChanged = continued ? inChanged : StartsProperty(line, names);
            // Strips the trailing CRs and LFs, however many there are. For a line of nothing else,
            // find_last_not_of gives npos, npos + 1 wraps to 0 and bare is empty, which is why
            // back() is guarded below.
            std::string bare = line.substr(0, line.find_last_not_of("\r\n") + 1);
            // Limited to changed properties because a "=" at the end of a line can also be base64
            // padding, as in a photo. Taken for a soft break there, it would make a following FN
            // line count as a continuation that has to be kept.
            softBreak = inChanged && !bare.empty() && bare.back() == '=';
            if (inChanged) {
                continue;
            }
            // Moves forward only, so a line that survives but has moved ahead of an earlier match
            // counts as lost. For the original A, FN, B and the merged A, new FN, B, the cursor
            // goes from 0 to 1 after A, passes the new FN and finds B at 2.
            while (at < kept.size() && kept[at] != line) {
                ++at;
            }
            ASSERT_LT(at, kept.size()) << "line lost: " << line;
            // Steps past the match so that one merged line can't serve twice: two equal lines such
            // as "END:VALARM" in the original need two in the result.
            ++at;
        }
    }
}

}  // namespace
}  // namespace halyard

namespace halyard {
namespace {

// Files of our own for what the corpus lacks: every TEL kind and the parameters without a
// standard property in a phone's 2.1 card with an embedded AGENT card, an Outlook event whose
// rule the grammar cannot express, and a phone's completed task.
const Expected kOwn[] = {
    {"phone-21-all-kinds.vcf", 0, C::PARAM_HOME_FAX, 0, "+358 9 112", ""},
    {"phone-21-all-kinds.vcf", 0, C::PARAM_WORK_PHONE, 0, "+358 9 113", ""},
    {"phone-21-all-kinds.vcf", 0, C::PARAM_OTHER_PHONE, 1, "+358 40 118", ""},
    {"phone-21-all-kinds.vcf", 0, C::PARAM_X400_EMAIL, 0, "G=Matti;S=Virtanen;O=Example;C=FI", ""},
    {"phone-21-all-kinds.vcf", 0, C::PARAM_ORG_UNIT, 0, "Kehitys", ""},
    {"phone-21-all-kinds.vcf", 0, C::PARAM_GEO, 0, "60.17;24.94", ""},
    {"phone-21-all-kinds.vcf", 0, C::PARAM_WIRELESS_VILLAGE_ID, 0, "wv:matti@example.fi", ""},
    {"phone-21-all-kinds.vcf", 0, C::PARAM_ACCURACY, 0, "30", ""},
    {"phone-21-all-kinds.vcf", 0, C::PARAM_NAME_FAMILY, 0, "Virtanen", ""},
    {"outlook-inexpressible.ics", 0, CAL::PARAM_RRULE, 0, "MP1 1- MO TU WE TH FR #0",
     "RRULE=FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1"},
    {"outlook-inexpressible.ics", 0, CAL::PARAM_EXRULE, 0, "YM1 12 #0", ""},
    {"outlook-inexpressible.ics", 0, CAL::PARAM_RDATES, 0, "20240615T140000Z", ""},
    {"outlook-inexpressible.ics", 0, CXEvent::PARAM_TIME_START, 0, "20240131T150000Z",
     "TZID=W. Europe Standard Time"},
    {"outlook-inexpressible.ics", 0, CAL::PARAM_ATTENDEE_NAME, 0, "Boss, The", ""},
    {"outlook-inexpressible.ics", 0, CAL::PARAM_ATTENDEE_ROLE, 1, "OWNER", ""},
    {"outlook-inexpressible.ics", 0, CAL::PARAM_ATTENDEE_EXPECTED, 2, "REQUEST", ""},
    {"outlook-inexpressible.ics", 0, CAL::PARAM_ATTENDEE_RSVP, 2, "NO", ""},
    {"outlook-inexpressible.ics", 0, CAL::PARAM_TIME_REMINDER, 0, "20240131T143000Z", ""},
    {"phone-todo.vcs", 0, CAL::PARAM_SUMMARY, 0, "Steuererklärung", ""},
    {"phone-todo.vcs", 0, CXTodo::PARAM_TIME_COMPLETED, 0, "20080530T180000Z", ""},
    {"phone-todo.vcs", 0, CAL::PARAM_CATEGORIES, 1, "MISCELLANEOUS", ""},
    {"phone-todo.vcs", 0, CAL::PARAM_CREATION_DATE, 0, "20080301T090000Z", ""},
    {"phone-todo.vcs", 0, CAL::PARAM_TIME_REMINDER, 0, "20080530T080000Z", ""},
};

// Doesn't use the Corpus fixture, so it runs even where the corpus folder is absent; its files
// come from DataDir(). Reading and the merge check happen once per file, when the row's file name
// changes, and the value checks once per row.
TEST(OwnFiles, ItemsCarryTheirMappedContentAndMergeBackUnchanged) {
    std::string lastFile, text;
    ReadResult r;
    for (const Expected& e : kOwn) {
        SCOPED_TRACE(std::string(e.file) + " " + ToUtf8(GetParameterName(e.id)));
        if (lastFile != e.file) {
            text = ReadFile(DataDir() / e.file);
            // An empty text means that the file is missing or blank. The message names the folder
            // searched, which is the first thing to look at when this fails.
            ASSERT_FALSE(text.empty()) << DataDir();
            r = ReadItems(text, DetectFormat(text));
            lastFile = e.file;
            // This also guards the indexing further down: the rows of kOwn all use item 0. A new
            // file with several objects would need this check changed.
            ASSERT_EQ(r.items.size(), 1u);  // the AGENT card is part of its card
            // Runs before any row of the file is checked, on the object just as it was read, so
            // the expected result is the input byte for byte, including the properties that map to
            // no parameter.
            EXPECT_EQ(MergeItem(text, *r.items[0]), text);
        }
        EXPECT_EQ(ToUtf8(ValueOf(*r.items[e.item], e.id, e.index)), e.value);
        EXPECT_EQ(ToUtf8(AttributeOf(*r.items[e.item], e.id, e.index)), e.attribute);
    }
}

}  // namespace
}  // namespace halyard
