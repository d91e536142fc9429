// Item model: storage and accessors, bookkeeping, factory, copy, equality, text form, short
// descriptions and the mail Content rule.
#include <gtest/gtest.h>
#include <locale.h>

#include <ctime>
#include <string>
#include <vector>

#include "infra/Logger.h"
#include "support/LogCapture.h"
#include "support/TempEnvironment.h"
#include "support/ZoneAndClock.h"
#include "toolbox/XCard.h"
#include "toolbox/XEvent.h"
#include "toolbox/XGenericObject.h"
#include "toolbox/XMail.h"
#include "toolbox/XNote.h"
#include "toolbox/XObject.h"
#include "toolbox/XTodo.h"

namespace halyard {
namespace {

using Texts = std::vector<Text>;

// UTC as the machine's zone, a temporary home (no logging configuration: every level passes)
// and a log capture.
class XObjectTest : public ::testing::Test {
protected:
    // The category and the whole message must match, and the level must be debug, so the same text
    // logged at another level does not count.
    bool Logged(const std::string& category, const std::string& message) const {
        for (const testing::LogLine& line : m_log.Lines()) {
            if (line.category == category && line.level == log::LEVEL_DEBUG &&
                line.message == message) {
                return true;
            }
        }
        return false;
    }

    // Members are built in this order and destroyed in reverse, so the log capture ends before the
    // zone and the temporary home are taken back.
    testing::TempEnvironment m_env;
    testing::ScopedZoneAndClock m_zone{testing::UtcZone()};
    testing::LogCapture m_log;
};

// strftime under the user's default locale, for the date parts of short descriptions.
Text UserFormat(int year, int month, int day, int hour, int minute, const char* format) {
    // The seconds stay zero in every expected text, even for the event that ends at 15:30:45.
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, so March 2006 is stored as 106 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = 0;
    // timegm reads the fields as UTC, so the zone of the machine cannot move the date.
    std::time_t t = timegm(&tm);
    gmtime_r(&t, &tm);  // fills the weekday
    // The empty name selects the locale set in the environment. If that one is not installed the
    // call returns null, and the C locale takes its place.
    locale_t user = newlocale(LC_ALL_MASK, "", locale_t(nullptr));
    if (!user) {
        user = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    }
    char buffer[256];
    size_t n = strftime_l(buffer, sizeof buffer, format, &tm, user);
    freelocale(user);
    return FromUtf8(std::string(buffer, n));
}

// The success flag is dropped on purpose: an id without values gives an empty list, which the
// comparisons then report.
Texts Values(const CXObject& item, int32_t id) {
    Texts values;
    item.GetValues(id, values);
    return values;
}

TEST_F(XObjectTest, NewItemHasTheInitialBookkeeping) {
    auto item = CreateXObject(XCARD);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetOperation(), XOPERATION_NONE);
    EXPECT_EQ(item->GetStatus(), 200);
    EXPECT_EQ(item->GetOrigin(), XORIGIN_UNKNOWN);
    EXPECT_EQ(item->GetDeviceLuid(), u"");
    EXPECT_EQ(item->GetPimLuid(), u"");
    EXPECT_EQ(item->GetGuid(), u"");
    EXPECT_TRUE(item->GetParameterIds().empty());
    CDateTime dt(2006, 3, 15, 0, 0, 0);
    EXPECT_FALSE(item->GetLastModified(dt, true));
    EXPECT_EQ(dt, CDateTime(2006, 3, 15, 0, 0, 0));  // untouched
}

TEST_F(XObjectTest, FactoryMakesTheClassOfEachType) {
    struct Case {
        int32_t type;
        const char16_t* classWord;
        const char16_t* typeName;
    };
    // The generic type has a class of its own, but its type name is the same "UNDEFINED TYPE" that
    // unknown numbers get. That name therefore does not tell whether the factory can make an item.
    const Case cases[] = {
        {XCARD, u"XCard", u"XCARD"},    {XTODO, u"XTodo", u"XTODO"},
        {XEVENT, u"XEvent", u"XEVENT"}, {XNOTE, u"XNote", u"XNOTE"},
        {XMAIL, u"XMail", u"XMAIL"},    {XGENERIC, u"XObject", u"UNDEFINED TYPE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto item = CreateXObject(c.type);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->GetType(), c.type);
        EXPECT_EQ(item->ToString(), Text(u"None ") + c.classWord +
                                        u"(from unknown): DeviceLuid= | Guid= | PimLuid= | ");
        EXPECT_EQ(GetXObjectTypeName(c.type), c.typeName);
    }
    // Tasks and events share a calendar base class, which holds the parameters they have in
    // common.
    EXPECT_TRUE(dynamic_cast<CXCalendar*>(CreateXObject(XTODO).get()));
    EXPECT_TRUE(dynamic_cast<CXCalendar*>(CreateXObject(XEVENT).get()));
    EXPECT_TRUE(dynamic_cast<CXGenericObject*>(CreateXObject(XGENERIC).get()));
    // An unknown type gives a null pointer and no generic item as a substitute, so callers have to
    // check the result.
    for (int32_t bad : {0, 3, 32, 6, 4095, -1}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(CreateXObject(bad));
        EXPECT_EQ(GetXObjectTypeName(bad), u"UNDEFINED TYPE");
    }
}

TEST_F(XObjectTest, ParameterNamesKeepTheirDisplayTexts) {
    // The names are compared letter by letter, including the comma after "Home Fax" and the
    // spellings below, so any edit of a display text shows up here.
    EXPECT_EQ(GetParameterName(CXObject::PARAM_UID), u"UID");
    EXPECT_EQ(GetParameterName(CXCard::PARAM_HOME_FAX), u"Home Fax,");
    EXPECT_EQ(GetParameterName(CXCalendar::PARAM_ATTENDEE_RSVP), u"Attende RSVP");
    EXPECT_EQ(GetParameterName(CXCalendar::PARAM_RRULE), u"Reccurence Rule");
    EXPECT_EQ(GetParameterName(CXTodo::PARAM_TIME_START), u"Start Time");
    EXPECT_EQ(GetParameterName(CXEvent::PARAM_TIME_START), u"Start Time");
    EXPECT_EQ(GetParameterName(CXMail::PARAM_RECEIPT_TO_ADDR), u"Receip-To Addr");
    EXPECT_EQ(GetParameterName(CXMail::PARAM_PARENT_FOLDER), u"Paranet Folder");
    EXPECT_EQ(GetParameterName(CXMail::PARAM_DATE), u"Date");
    for (int32_t absent : {0, 1001, 1037, 2019, 2999, 3001, 3006, 5003, 6025, -7}) {
        SCOPED_TRACE(absent);
        EXPECT_EQ(GetParameterName(absent), FormatText("[No name %d]", absent));
    }
    // Every id from 0 to 7000 has a name exactly when it is one of the 97.
    int named = 0;
    for (int32_t id = 0; id <= 7000; ++id) {
        // The comparison adds 1 for each id whose name differs from the placeholder. A name added
        // or removed anywhere in the range changes the total, even if its id is not listed above.
        named += GetParameterName(id) != FormatText("[No name %d]", id);
    }
    EXPECT_EQ(named, 97);
}

TEST_F(XObjectTest, SetValueAtPadsWithEmptyTexts) {
    CXCard card;
    // The list is empty, so writing at index 3 first fills the indexes 0 to 2 with empty texts.
    card.SetValueAt(CXCard::PARAM_NAME_GIVEN, 3, u"x");
    EXPECT_EQ(Values(card, 1004), (Texts{u"", u"", u"", u"x"}));
    Texts none{u"stale"};
    // No attribute was given, so no attribute list exists. The getter fails and still empties its
    // output.
    EXPECT_FALSE(card.GetAttributes(1004, none));
    EXPECT_TRUE(none.empty());
    // The attribute list is padded just up to the index in use. It ends up with two entries while
    // the value list has four.
    card.SetValueAt(1004, 1, u"y", u"a1");
    EXPECT_EQ(Values(card, 1004), (Texts{u"", u"y", u"", u"x"}));
    Texts attributes;
    ASSERT_TRUE(card.GetAttributes(1004, attributes));
    EXPECT_EQ(attributes, (Texts{u"", u"a1"}));
    // An index of -1 means the end of the list, so this call appends.
    card.SetValueAt(1004, -1, u"z");
    EXPECT_EQ(Values(card, 1004), (Texts{u"", u"y", u"", u"x", u"z"}));
    card.SetIntValueAt(1005, 0, -42);
    int32_t n = 0;
    EXPECT_TRUE(card.GetIntValue(1005, n));
    EXPECT_EQ(n, -42);
}

TEST_F(XObjectTest, AttributesAreAppendedOnlyWhenGivenAndPairByIndex) {
    CXCard card;
    card.AddValue(1029, u"a");
    // The attribute comes with the second value but is the first one in its own list, so index 0
    // pairs it with "a". Callers who need a pair to stay together must give attributes from the
    // first value on or use SetValueAt.
    card.AddValue(1029, u"b", u"h");
    Text value;
    Text attribute;
    ASSERT_TRUE(card.GetValue(1029, value, attribute, 0));
    EXPECT_EQ(value, u"a");
    EXPECT_EQ(attribute, u"h");
    // The value exists at index 1 but the attribute list is shorter. The call still succeeds, with
    // an empty attribute.
    ASSERT_TRUE(card.GetValue(1029, value, attribute, 1));
    EXPECT_EQ(value, u"b");
    EXPECT_EQ(attribute, u"");
    Texts attributes;
    ASSERT_TRUE(card.GetAttributes(1029, attributes));
    EXPECT_EQ(attributes, Texts{u"h"});
    EXPECT_EQ(card.GetAttributeParameterIds(), std::vector<int32_t>{1029});
}

TEST_F(XObjectTest, SetValueReplacesAllValuesAndDropsAttributes) {
    CXCard card;
    card.AddValue(1023, u"1", u"HOME");
    card.AddValue(1023, u"2", u"VOICE");
    card.AddValue(1023, u"3");
    // Setting without an attribute removes the whole attribute list; otherwise "HOME" would now be
    // paired with the new value.
    card.SetValue(1023, u"4");
    EXPECT_EQ(Values(card, 1023), Texts{u"4"});
    EXPECT_TRUE(card.GetAttributeParameterIds().empty());
    card.SetIntValue(1023, 17, u"CELL");
    EXPECT_EQ(Values(card, 1023), Texts{u"17"});
    Texts attributes;
    EXPECT_TRUE(card.GetAttributes(1023, attributes));
    EXPECT_EQ(attributes, Texts{u"CELL"});
    // Both maps lose the id, so neither list of ids mentions the parameter afterwards.
    card.RemoveParameter(1023);
    EXPECT_TRUE(card.GetParameterIds().empty());
    EXPECT_TRUE(card.GetAttributeParameterIds().empty());
    EXPECT_EQ(card.GetValueCount(1023), 0);
}

TEST_F(XObjectTest, GettersFailWithEmptyOutputsOutsideTheList) {
    CXCard card;
    card.AddValues(1033, {u"Acme", u"Globex"});
    EXPECT_EQ(card.GetValueCount(1033), 2);
    Text value = u"stale";
    Text attribute = u"stale";
    // Two values have the indexes 0 and 1, so 2 is the first one past the end.
    EXPECT_FALSE(card.GetValue(1033, value, attribute, 2));
    EXPECT_EQ(value, u"");
    EXPECT_EQ(attribute, u"");
    value = u"stale";
    // When reading, -1 is simply out of range; it has no meaning like the appending one it has in
    // SetValueAt.
    EXPECT_FALSE(card.GetValue(1033, value, -1));
    EXPECT_EQ(value, u"");
    EXPECT_FALSE(card.GetValue(1034, value));
    // A failing integer getter writes 0, so the result has to be checked to tell a missing value
    // from a stored zero.
    int32_t n = 5;
    EXPECT_FALSE(card.GetIntValue(1034, n));
    EXPECT_EQ(n, 0);
    Texts values{u"stale"};
    EXPECT_FALSE(card.GetValues(1034, values));
    EXPECT_TRUE(values.empty());
}

TEST_F(XObjectTest, IntValuesReadLikeWtoi) {
    struct Case {
        const char16_t* text;
        int32_t n;
    };
    // Leading white space and one sign are accepted, and reading stops at the first character that
    // is not a digit: "\t12 3" gives 12. Text without digits gives 0, and numbers beyond 32 bits
    // stop at the nearest limit.
    const Case cases[] = {
        {u"42", 42},     {u"  -7x", -7},
        {u"+3", 3},      {u"abc", 0},
        {u"", 0},        {u"99999999999", INT32_MAX},
        {u"\t12 3", 12}, {u"-99999999999", INT32_MIN},
    };
    CXCard card;
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.text));
        card.SetValue(1031, c.text);
        int32_t n = -1;
        // The result tells whether the value exists, not whether it is a number: "abc" and the
        // empty text succeed with 0.
        EXPECT_TRUE(card.GetIntValue(1031, n));
        EXPECT_EQ(n, c.n);
    }
    // The lowest integer has no positive counterpart in 32 bits, so a conversion that negates
    // first would fail on it.
    card.AddIntValue(1032, INT32_MIN);
    EXPECT_EQ(Values(card, 1032), Texts{u"-2147483648"});
}

TEST_F(XObjectTest, DateValuesAreStoredAsUtcTexts) {
    CXEvent event;
    event.SetDateValue(CXEvent::PARAM_TIME_START, true, CDateTime(2006, 3, 15, 14, 30, 0));
    EXPECT_EQ(Values(event, 4001), Texts{u"20060315T143000Z"});
    event.AddDateValue(CXCalendar::PARAM_EXDATES, true, CDateTime(2006, 3, 16, 0, 0, 0));
    // An invalid date is stored as an empty text and keeps its place, so the later dates do not
    // move down. The next call writes at index 2, which is just behind the two existing entries.
    event.AddDateValue(CXCalendar::PARAM_EXDATES, true, CDateTime::Invalid());
    event.SetDateValueAt(CXCalendar::PARAM_EXDATES, 2, true, CDateTime(2006, 3, 18, 1, 2, 3));
    EXPECT_EQ(Values(event, 2013), (Texts{u"20060316T000000Z", u"", u"20060318T010203Z"}));
    CDateTime start;
    ASSERT_TRUE(event.GetStartTime(start));
    EXPECT_EQ(start, CDateTime(2006, 3, 15, 14, 30, 0));
    // A missing date leaves the output as it was, unlike the text and integer getters, which reset
    // theirs.
    CDateTime end = CDateTime(2000, 1, 1, 0, 0, 0);
    EXPECT_FALSE(event.GetEndTime(end));
    EXPECT_EQ(end, CDateTime(2000, 1, 1, 0, 0, 0));

    CXTodo todo;
    todo.SetValue(CXTodo::PARAM_TIME_START, u"20060102T030405Z");
    ASSERT_TRUE(todo.GetStartTime(start));
    EXPECT_EQ(start, CDateTime(2006, 1, 2, 3, 4, 5));
}

TEST_F(XObjectTest, LuidsFallBackToTheUidOfTheirOwnSide) {
    for (int32_t origin : {XORIGIN_DEVICE, XORIGIN_PIM, XORIGIN_UNKNOWN}) {
        SCOPED_TRACE(origin);
        CXCard card;
        card.SetOrigin(origin);
        card.SetUID(u"17");
        // The UID stands in for the LUID only on the side the item comes from. With an unknown
        // origin both LUIDs stay empty.
        EXPECT_EQ(card.GetDeviceLuid(), origin == XORIGIN_DEVICE ? u"17" : u"");
        EXPECT_EQ(card.GetPimLuid(), origin == XORIGIN_PIM ? u"17" : u"");
        // The field keeps what the fallback filled in.
        card.SetUID(u"18");
        // The first call of the getter stored 17 in the LUID field, so the changed UID no longer
        // has any effect. The getter is therefore not a pure read: calling it early fixes the
        // value.
        EXPECT_EQ(card.GetDeviceLuid(), origin == XORIGIN_DEVICE ? u"17" : u"");
        EXPECT_EQ(card.GetPimLuid(), origin == XORIGIN_PIM ? u"17" : u"");
    }
    CXCard card;
    card.SetOrigin(XORIGIN_DEVICE);
    // A LUID that was set explicitly is never replaced by the UID.
    card.SetDeviceLuid(u"L1");
    card.SetUID(u"17");
    EXPECT_EQ(card.GetDeviceLuid(), u"L1");
}

TEST_F(XObjectTest, LastModifiedPrefersTheCachedTime) {
    CXCard card;
    // No time has been cached yet, so the getter has to parse this text.
    card.SetValue(CXObject::PARAM_LAST_MODIFIED, u"20060315T143000Z");
    CDateTime dt;
    ASSERT_TRUE(card.GetLastModified(dt, true));
    EXPECT_EQ(dt, CDateTime(2006, 3, 15, 14, 30, 0));
    card.SetLastModified(CDateTime(2001, 2, 3, 4, 5, 6));
    ASSERT_TRUE(card.GetLastModified(dt, false));
    EXPECT_EQ(dt, CDateTime(2001, 2, 3, 4, 5, 6));
    // A null cached time is returned as it is; only the invalid status falls back.
    card.SetLastModified(CDateTime::Null());
    ASSERT_TRUE(card.GetLastModified(dt, true));
    // A successful call can therefore return a date that is not valid, and callers must look at
    // its status too.
    EXPECT_EQ(dt.GetStatus(), CDateTime::null);
}

TEST_F(XObjectTest, CopyTakesEverythingButOnlyBetweenEqualTypes) {
    CXTodo source;
    source.AddValue(2003, u"Call", u"LANG=en");
    source.AddValue(2003, u"Write");
    source.SetValue(2000, u"desc");
    source.SetOperation(XOPERATION_UPDATED);
    source.SetOrigin(XORIGIN_DEVICE);
    source.SetStatus(805);
    source.SetGuid(u"g");
    source.SetPimLuid(u"p");
    source.SetLastModified(CDateTime(2006, 1, 1, 0, 0, 0));
    source.SetUID(u"uid");  // the device LUID field stays empty

    CXTodo target;
    // The target starts with a parameter that the source does not have. It must be gone
    // afterwards, because copying replaces the content and does not merge it.
    target.SetValue(2004, u"old");
    ASSERT_TRUE(target.Copy(source));
    // The text form shows the LUID fields as they are. Calling GetDeviceLuid on either item before
    // this point would fill the field from the UID and change the comparison.
    EXPECT_EQ(target.ToString(), source.ToString());
    EXPECT_EQ(target.GetParameterIds(), (std::vector<int32_t>{1, 2000, 2003}));
    EXPECT_EQ(target.GetAttributeParameterIds(), std::vector<int32_t>{2003});
    EXPECT_EQ(target.GetStatus(), 805);
    EXPECT_EQ(target.GetOperation(), XOPERATION_UPDATED);
    EXPECT_EQ(target.GetGuid(), u"g");
    CDateTime dt;
    ASSERT_TRUE(target.GetLastModified(dt, true));
    EXPECT_EQ(dt, CDateTime(2006, 1, 1, 0, 0, 0));
    EXPECT_TRUE(target.IsEqualTo(source));
    // The copy takes the empty device LUID field as it is and does not fill it from the UID.
    EXPECT_NE(target.ToString().find(u"DeviceLuid= |"), Text::npos);

    CXEvent other;
    other.SetValue(4003, u"here");
    // A refused copy must leave the target as it was, so its single value is still there.
    EXPECT_FALSE(other.Copy(source));
    EXPECT_EQ(other.GetParameterIds(), std::vector<int32_t>{4003});

    // CreateCopy makes an item of the source's type first, so the type check in the copy cannot
    // fail here.
    auto copy = CreateCopy(source);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->GetType(), XTODO);
    EXPECT_EQ(copy->ToString(), source.ToString());
}

TEST_F(XObjectTest, IsEqualToComparesValuesAsMultisetsExceptTheUid) {
    // Builds contacts that differ only in their UID and in the list of one parameter.
    auto make = [](const Texts& names, const Text& uid) {
        auto card = std::make_unique<CXCard>();
        card->SetUID(uid);
        card->AddValues(1029, names);
        return card;
    };
    // The base list has "x" twice and "y" once. Another order is equal, even with a different UID,
    // but {x, y, y} is not: it has the same length and the same distinct texts, with different
    // counts. Upper and lower case also differ.
    auto a = make({u"x", u"y", u"x"}, u"1");
    EXPECT_TRUE(a->IsEqualTo(*make({u"x", u"x", u"y"}, u"2")));
    EXPECT_FALSE(a->IsEqualTo(*make({u"x", u"y", u"y"}, u"1")));
    EXPECT_FALSE(a->IsEqualTo(*make({u"x", u"y"}, u"1")));
    EXPECT_FALSE(a->IsEqualTo(*make({u"X", u"y", u"x"}, u"1")));
    auto withAttribute = make({u"x", u"y", u"x"}, u"1");
    // Writing the same text again at index 0 adds an attribute and changes nothing else, and
    // attributes do not take part in the comparison.
    withAttribute->SetValueAt(1029, 0, u"x", u"PREF");
    EXPECT_TRUE(a->IsEqualTo(*withAttribute));
    auto extra = make({u"x", u"y", u"x"}, u"1");
    // An additional parameter makes the items unequal even though the existing lists still match.
    extra->SetValue(2, u"20060101T000000Z");
    EXPECT_FALSE(a->IsEqualTo(*extra));
    CXNote note;
    CXMail mail;
    // Both items are empty, so the type is the one thing that can tell them apart.
    EXPECT_FALSE(note.IsEqualTo(mail));
    EXPECT_TRUE(note.IsEqualTo(CXNote()));
}

TEST_F(XObjectTest, TextFormListsOperationOriginLuidsAndCutValues) {
    CXCard card;
    card.SetOperation(XOPERATION_ADDED);
    card.SetOrigin(XORIGIN_DEVICE);
    // With a device origin the getter would return 17 as the LUID. The text form reads the field
    // directly, so DeviceLuid stays empty and printing does not change the item.
    card.SetUID(u"17");
    card.SetValue(CXCard::PARAM_NAME_FAMILY, u"Smith");
    EXPECT_EQ(card.ToString(),
              u"Added XCard(from device): DeviceLuid= | Guid= | PimLuid= | 1=17 | 1003=Smith");

    CXNote note;
    // Neither number has a word. The unknown operation leaves just the space behind it, and the
    // unknown origin drops its part in parentheses.
    note.SetOperation(4);
    note.SetOrigin(7);
    note.SetDeviceLuid(u"D");
    note.SetGuid(u"G");
    note.SetPimLuid(u"P");
    // Values longer than 50 units are cut to 50 and marked with " <...>". The second value has
    // exactly 50 and stays whole, which fixes the border.
    Text sixty(60, u'a');
    Text fifty(50, u'a');
    note.AddValues(5001, {sixty, Text(50, u'b')});
    EXPECT_EQ(note.ToString(), u" XNote: DeviceLuid=D | Guid=G | PimLuid=P | 5001=" + fifty +
                                   u" <...>, " + Text(50, u'b'));

    struct Case {
        int32_t operation;
        const char16_t* word;
    };
    for (Case c : {Case{0, u"None "}, Case{2, u"Removed "}, Case{3, u"Updated "},
                   Case{5, u"Failed "}, Case{6, u"Ignored "}, Case{-1, u" "}}) {
        CXMail mail;
        mail.SetOperation(c.operation);
        mail.SetOrigin(XORIGIN_PIM);
        EXPECT_EQ(mail.ToString(),
                  Text(c.word) + u"XMail(from pim): DeviceLuid= | Guid= | PimLuid= | ");
    }
}

TEST_F(XObjectTest, MailContentAlwaysEndsInCrLf) {
    struct Case {
        const char16_t* in;
        const char16_t* stored;
    };
    // Only the full pair CR LF counts as an ending. A single LF or CR does not, so "Hi\n" becomes
    // "Hi\n\r\n". An empty text becomes a bare CR LF, and a text that already ends in the pair is
    // not given a second one.
    const Case cases[] = {
        {u"Hello", u"Hello\r\n"}, {u"Hello\r\n", u"Hello\r\n"}, {u"", u"\r\n"},
        {u"Hi\n", u"Hi\n\r\n"},   {u"Hi\r", u"Hi\r\r\n"},       {u"\r\n", u"\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.in));
        CXMail mail;
        mail.SetValue(CXMail::PARAM_CONTENT, c.in);
        mail.AddValue(CXMail::PARAM_CONTENT, c.in);
        // Setting and adding both go through the rule, so the two stored values are alike.
        EXPECT_EQ(Values(mail, 6016), (Texts{c.stored, c.stored}));
    }
    CXMail mail;
    // The rule belongs to the Content parameter alone; the subject is stored unchanged.
    mail.SetValue(CXMail::PARAM_SUBJECT, u"Hello");
    mail.AddValues(CXMail::PARAM_CONTENT, {u"a"});
    EXPECT_EQ(Values(mail, 6012), Texts{u"Hello"});
    EXPECT_EQ(Values(mail, 6016), Texts{u"a\r\n"});
    // Through the base class the same rule holds.
    CXObject& base = mail;
    // Code that handles items without knowing their class must not be able to store content
    // without the line end.
    base.SetValue(CXMail::PARAM_CONTENT, u"b");
    EXPECT_EQ(Values(mail, 6016), Texts{u"b\r\n"});
}

TEST_F(XObjectTest, ContactDescriptionUsesNamesThenPhones) {
    struct Case {
        std::vector<std::pair<int32_t, Text>> values;
        const char16_t* description;
    };
    // The names come first, joined by a space, and a family name alone keeps that space at its
    // end. Phone numbers are used only if there is no name. 1023 and 1027 are preferred to 1025,
    // and an empty value is passed over: with 1027 empty, the 111 in 1023 wins although 1025 has a
    // number.
    const Case cases[] = {
        {{{1003, u"Smith"}, {1004, u"Ann"}}, u"Smith Ann"},
        {{{1003, u"Smith"}}, u"Smith "},
        {{{1004, u"Ann"}, {1025, u"555"}}, u"Ann"},
        {{{1025, u"555"}}, u"555"},
        {{{1025, u"555"}, {1027, u"777"}}, u"777"},
        {{{1025, u"555"}, {1027, u""}, {1023, u"111"}}, u"111"},
        {{{1003, u""}, {1027, u""}, {1025, u"555"}}, u"555"},
    };
    for (const Case& c : cases) {
        CXCard card;
        for (const auto& [id, value] : c.values) {
            card.AddValue(id, value);
        }
        SCOPED_TRACE(ToUtf8(card.ToString()));
        EXPECT_EQ(card.GetShortDescription(), c.description);
    }
}

TEST_F(XObjectTest, EmptyDescriptionLogsTheUidAndLastModified) {
    CXCard card;
    card.SetUID(u"u-1");
    // The message repeats this text as stored, so the raw UTC form is expected and not a localised
    // date.
    card.SetValue(CXObject::PARAM_LAST_MODIFIED, u"20060315T143000Z");
    EXPECT_EQ(card.GetShortDescription(), u"");
    EXPECT_TRUE(Logged("xobject",
                       "No short description for item with UID: u-1, Last modified: "
                       "20060315T143000Z"))
        << m_log.Dump();

    // Without clearing, messages of the previous item would still be in the capture and could
    // satisfy the checks that follow.
    m_log.Clear();
    CXGenericObject generic;
    EXPECT_EQ(generic.GetShortDescription(), u"");
    EXPECT_TRUE(Logged("xobject", "No short description for item with UID: , Last modified: "));

    m_log.Clear();
    CXTodo todo;
    // The summary is not empty, but it consists of control characters only. They are removed,
    // nothing is left, and the item is logged like one without a summary.
    todo.SetValue(CXCalendar::PARAM_SUMMARY, u"\x01\x02");
    EXPECT_EQ(todo.GetShortDescription(), u"");
    EXPECT_EQ(m_log.Count("No short description", "xobject"), 1u);
}

TEST_F(XObjectTest, NoteAndMailDescriptions) {
    CXNote note;
    // Leading control characters are skipped, and the text then ends at the next one. The CR, LF
    // and tab at the front are dropped and the CR after "list" ends the description, so "milk"
    // does not appear.
    note.SetValue(CXNote::PARAM_NOTE, u"\r\n\tShopping list\r\nmilk\r\n");
    EXPECT_EQ(note.GetShortDescription(), u"Shopping list");
    // U+0085 lies in the upper control range and ends the text just as a line feed does.
    note.SetValue(CXNote::PARAM_NOTE, Text(u"a\u0085b"));
    EXPECT_EQ(note.GetShortDescription(), u"a");
    // U+007F and U+009F are controls and are skipped. U+00A0, the first character after that
    // range, is kept, so a no-break space is not trimmed.
    note.SetValue(CXNote::PARAM_NOTE, Text(u"\u007f\u009f\u00a0x"));
    EXPECT_EQ(note.GetShortDescription(), Text(u"\u00a0x"));

    CXMail mail;
    mail.SetValue(CXMail::PARAM_SUBJECT, u"Subject");
    mail.SetUID(u"<m1@x>");
    // A mail is described by its UID even when it has a subject.
    EXPECT_EQ(mail.GetShortDescription(), u"<m1@x>");
}

TEST_F(XObjectTest, TaskDescriptionAddsDueAndCompletionDates) {
    // The descriptions use the date format of the user's locale, so the expected parts are
    // formatted here and not written out.
    const Text due = UserFormat(2006, 3, 15, 0, 0, "%x");
    const Text done = UserFormat(2006, 3, 20, 0, 0, "%x");
    CXTodo todo;
    todo.SetValue(CXCalendar::PARAM_DESCRIPTION, u"Taxes\nall of them");
    // Without a summary the description takes over, and only its first line is used.
    EXPECT_EQ(todo.GetShortDescription(), u"Taxes");
    todo.SetValue(CXCalendar::PARAM_SUMMARY, u"Pay");
    // The due time is 10:15, but the description shows the date alone.
    todo.SetValue(CXTodo::PARAM_TIME_DUE, u"20060315T101500Z");
    EXPECT_EQ(todo.GetShortDescription(), u"Pay " + due);
    todo.SetValue(CXTodo::PARAM_TIME_COMPLETED, u"20060320T235959Z");
    EXPECT_EQ(todo.GetShortDescription(), u"Pay " + due + u" (" + done + u")");

    // An empty Summary is used as it is (the Description is only for tasks without one).
    CXTodo bare;
    bare.SetValue(CXCalendar::PARAM_SUMMARY, u"");
    bare.SetValue(CXCalendar::PARAM_DESCRIPTION, u"ignored");
    bare.SetValue(CXTodo::PARAM_TIME_COMPLETED, u"20060320T000000Z");
    EXPECT_EQ(bare.GetShortDescription(), done + u")");
}

TEST_F(XObjectTest, EventDescriptionShowsStartAndEndByObjectType) {
    struct Case {
        const char16_t* objectType;  // nullptr: no Object Type value
        const char16_t* start;
        const char16_t* end;
        Text description;
    };
    const Text meetingStart = UserFormat(2006, 3, 15, 14, 30, "%c");
    // For the all-day cases, 16 March 00:00 less one minute is 15 March 23:59, the day of the
    // start, so one date is shown. 18 March 00:00 becomes 17 March, so a range is shown. Both use
    // the date format without a time.
    const Case cases[] = {
        // Same day: the end shows only the time, except for all-day events and reminders.
        {nullptr, u"20060315T143000Z", u"20060315T153045Z",
         u"Meet " + meetingStart + u" - " + UserFormat(2006, 3, 15, 15, 30, "%X")},
        {u"APPOINTMENT", u"20060315T143000Z", u"20060316T090000Z",
         u"Meet " + meetingStart + u" - " + UserFormat(2006, 3, 16, 9, 0, "%c")},
        {u"REMINDER", u"20060315T143000Z", u"20060315T150000Z", u"Meet " + meetingStart},
        // An all-day event ends one minute before its end time, so a one-day event shows once.
        {u"EVENT", u"20060315T000000Z", u"20060316T000000Z",
         u"Meet " + UserFormat(2006, 3, 15, 0, 0, "%x")},
        {u"EVENT", u"20060315T000000Z", u"20060318T000000Z",
         u"Meet " + UserFormat(2006, 3, 15, 0, 0, "%x") + u" - " +
             UserFormat(2006, 3, 17, 0, 0, "%x")},
        // Same day of the month a month later: more than one day apart.
        {nullptr, u"20060315T100000Z", u"20060415T090000Z",
         u"Meet " + UserFormat(2006, 3, 15, 10, 0, "%c") + u" - " +
             UserFormat(2006, 4, 15, 9, 0, "%c")},
        // Without a start the end is shown in full.
        {nullptr, nullptr, u"20060315T153000Z", u"Meet - " + UserFormat(2006, 3, 15, 15, 30, "%c")},
    };
    for (const Case& c : cases) {
        CXEvent event;
        event.SetValue(CXCalendar::PARAM_SUMMARY, u"Meet");
        // Null leaves the parameter out entirely, which is not the same as storing an empty text.
        // The start is handled in the same way.
        if (c.objectType) {
            event.SetValue(CXCalendar::PARAM_OBJECT_TYPE, c.objectType);
        }
        if (c.start) {
            event.SetValue(CXEvent::PARAM_TIME_START, c.start);
        }
        event.SetValue(CXEvent::PARAM_TIME_END, c.end);
        // The trace carries the whole item, because the rows have no names to tell a failing one
        // by.
        SCOPED_TRACE(ToUtf8(event.ToString()));
        EXPECT_EQ(event.GetShortDescription(), c.description);
    }
}

TEST_F(XObjectTest, EventMatchesEverythingAndLogsTheFilter) {
    CXEvent event;
    // The event has no categories at all and still matches, so the filter text has no influence on
    // the result.
    EXPECT_TRUE(event.Matches(u"CATEGORIES=x"));
    // Logged compares the whole message, so the expected text has to end right after the filter.
    EXPECT_TRUE(Logged("toolbox.xevent", "Matches(szFilter=CATEGORIES=x"));
    CXCard card;
    EXPECT_TRUE(card.Matches(u"anything"));
}

}  // namespace
}  // namespace halyard
