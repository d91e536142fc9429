// Scenarios where the engine must neither lose nor duplicate a user's items nor pair unrelated
// ones: calendar events the window filters must keep, tasks removed once, matching without
// capability records, and LUID matches that come before content matches.
#include <gtest/gtest.h>

#include "SyncScenario.h"
#include "infra/Logger.h"
#include "support/ZoneAndClock.h"
#include "toolbox/XCalendar.h"
#include "toolbox/XCard.h"
#include "toolbox/XEvent.h"
#include "toolbox/XNote.h"
#include "toolbox/XTodo.h"

namespace halyard::testing {
namespace {

using Strings = std::vector<std::string>;

const std::vector<CapEntry> kEventCaps = {{CXCalendar::PARAM_SUMMARY, 1, 100},
                                          {CXEvent::PARAM_TIME_START, 1, 20},
                                          {CXEvent::PARAM_TIME_END, 1, 20},
                                          {CXCalendar::PARAM_RRULE, 1, 60},
                                          {CXCalendar::PARAM_RDATES, 5, 20}};

// Monday 1 June 2026, 12:00 UTC: the default window runs from 2 May 00:00 to 30 August 23:59:59.
class CalendarWindowScenario : public SyncScenario {
protected:
    CalendarWindowScenario() {
        m_context->GetSettings().SetValue(u"CalSyncAll", u"0");
        SetCaps(XEVENT, kEventCaps);
    }
    ScopedZoneAndClock m_zone{UtcZone(), UtcTimeT(2026, 6, 1, 12)};
};

struct KeptEventCase {
    const char* name;
    bool fromDevice;  // else a PIM add
    const char16_t* start;
    const char16_t* end;
    const char16_t* rule;
    const char16_t* rdate;
    const char* storedEnd;  // the device row's EndDate ("<NULL>": none), for a device add
};

class EventsTheWindowKeeps : public CalendarWindowScenario,
                             public ::testing::WithParamInterface<KeptEventCase> {};

// Each event lies in the window, or its dates cannot be read: a device add reaches the PIM and
// is not deleted from the device; a PIM add reaches the device.
TEST_P(EventsTheWindowKeeps, SendsAndDeletesNothing) {
    const KeptEventCase& c = GetParam();
    std::vector<Param> params = {{CXCalendar::PARAM_SUMMARY, {u"Meeting"}}};
    if (c.start != nullptr) {
        params.push_back({CXEvent::PARAM_TIME_START, {c.start}});
    }
    if (c.end != nullptr) {
        params.push_back({CXEvent::PARAM_TIME_END, {c.end}});
    }
    if (c.rule != nullptr) {
        params.push_back({CXCalendar::PARAM_RRULE, {c.rule}});
    }
    if (c.rdate != nullptr) {
        params.push_back({CXCalendar::PARAM_RDATES, {c.rdate}});
    }
    if (c.fromDevice) {
        Behaviour(XEVENT).AddFromDevice(DeviceItem(XEVENT, "d1", params));
    } else {
        Behaviour(XEVENT).AddFromPim(PimItem(XEVENT, "p1", params));
    }
    ASSERT_TRUE(RunSyncDone());
    if (c.fromDevice) {
        EXPECT_EQ(Strings{}, Sends(*m_device)) << m_logs.Dump();
        EXPECT_EQ(Strings{"Add"}, Sends(*m_pim));
        // The stored end agrees with the filter, so that the next session's clean-up does not
        // take the event for one outside the window either.
        EXPECT_EQ((std::vector<std::vector<std::string>>{{c.storedEnd}}),
                  m_db.Rows("SELECT EndDate FROM PIMDATARECORD WHERE DID = 'DEV-1'"));
    } else {
        EXPECT_EQ(Strings{"Add"}, Sends(*m_device)) << m_logs.Dump();
        EXPECT_EQ(Strings{}, Sends(*m_pim));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventsTheWindowKeeps,
    ::testing::Values(
        // A rule without end part stands for two occurrences: Fridays 22 and 29 May.
        KeptEventCase{"WeeklyWithoutEnd", true, u"20260520T090000Z", u"20260520T100000Z", u"W1 FR",
                      nullptr, "20260529T100000Z"},
        KeptEventCase{"DailyWithoutEnd", true, u"20260531T090000Z", u"20260531T100000Z", u"D1",
                      nullptr, "20260601T100000Z"},
        KeptEventCase{"WeeklyWithoutEndFromThePim", false, u"20260520T090000Z", u"20260520T100000Z",
                      u"W1 FR", nullptr, nullptr},
        // Recurrence dates only: the last date plus the event's hour.
        KeptEventCase{"RecurrenceDatesOnly", true, u"20260110T090000Z", u"20260110T100000Z",
                      nullptr, u"20260610T090000Z", "20260610T100000Z"},
        // A count rule with no occurrence ends with the event itself.
        KeptEventCase{"CountWithoutOccurrence", true, u"20260601T090000Z", u"20260601T100000Z",
                      u"MP1 1+ #3", nullptr, "20260601T100000Z"},
        // Dates that cannot be read count as inside the window.
        KeptEventCase{"UnreadableStart", true, u"soon", u"20200101T100000Z", nullptr, nullptr,
                      "20200101T100000Z"},
        KeptEventCase{"UnreadableEnd", true, u"20200101T090000Z", u"later", nullptr, nullptr,
                      "later"},
        KeptEventCase{"NoEnd", true, u"20200101T090000Z", nullptr, nullptr, nullptr, "<NULL>"},
        KeptEventCase{"UnreadableStartFromThePim", false, u"soon", u"20200101T100000Z", nullptr,
                      nullptr, nullptr}),
    [](const ::testing::TestParamInfo<KeptEventCase>& info) { return info.param.name; });

// The clean-up deletes a stored device event that lies outside the window, but none whose stored
// dates cannot be read.
TEST_F(CalendarWindowScenario, StoredEventsWithUnreadableDatesStayOnTheDevice) {
    struct Stored {
        const char* luid;
        const char* start;
        const char* end;
    };
    const Stored rows[] = {{"old", "20200101T090000Z", "20200101T100000Z"},
                           {"no-end", "20200101T090000Z", ""},
                           {"no-dates", "", ""},
                           {"garbage", "20200101T090000Z", "later"}};
    int n = 0;
    for (const Stored& r : rows) {
        const std::string guid = "g" + std::to_string(++n);
        AddMapping(XEVENT, guid, r.luid, std::string("p-") + r.luid);
        m_db.Exec(std::string("UPDATE PIMDATARECORD SET StartDate = '") + r.start +
                  "', EndDate = '" + r.end + "' WHERE LUID = '" + r.luid + "'");
        auto item = CreateXObject(XEVENT);
        item->SetValue(CXCalendar::PARAM_SUMMARY, FromUtf8(r.luid));
        m_device->SetItem(FromUtf8(r.luid), *item);
    }
    Behaviour(XEVENT);
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ((Strings{"Get old", "Get old", "Remove old"}), Sends(*m_device)) << m_logs.Dump();
}

// A window that cannot be computed withholds nothing from the device (and deletes nothing).
TEST_F(CalendarWindowScenario, WindowThatCannotBeComputedWithholdsNothing) {
    m_context->GetSettings().SetValue(u"CalSyncPrior", u"1000000");
    Behaviour(XEVENT).AddFromPim(PimItem(XEVENT, "p1",
                                         {{CXCalendar::PARAM_SUMMARY, {u"Dentist"}},
                                          {CXEvent::PARAM_TIME_START, {u"20260602T090000Z"}},
                                          {CXEvent::PARAM_TIME_END, {u"20260602T100000Z"}}}));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ(Strings{"Add"}, Sends(*m_device));
    const auto lines =
        m_logs.Find("The calendar window could not be computed; no event is withheld");
    ASSERT_EQ(1u, lines.size()) << m_logs.Dump();
    EXPECT_EQ(log::LEVEL_WARNING, lines[0].level);
}

// --- Tasks ---

// A task completed on both sides (the PIM's version wins the conflict) is removed from the
// device once, whichever of the completed-task steps finds it first.
TEST_F(SyncScenario, TaskCompletedOnBothSidesIsRemovedFromTheDeviceOnce) {
    m_context->GetSettings().SetValue(u"ToDoSyncAll", u"0");
    SetCaps(XTODO, {{CXCalendar::PARAM_SUMMARY, 1, 100}, {CXCalendar::PARAM_STATUS, 1, 20}});
    AddMapping(XTODO, "g1", "d1", "p1");
    const std::vector<Param> completed = {{CXCalendar::PARAM_STATUS, {u"COMPLETED"}}};
    auto pimTask = PimItem(XTODO, "p1", completed);
    pimTask->SetValue(CXCalendar::PARAM_SUMMARY, u"Taxes (PIM)");
    auto deviceTask = DeviceItem(XTODO, "d1", completed);
    deviceTask->SetValue(CXCalendar::PARAM_SUMMARY, u"Taxes");
    m_device->SetItem(u"d1", *deviceTask);
    Behaviour(XTODO).UpdateFromPim(std::move(pimTask));
    Behaviour(XTODO).UpdateFromDevice(std::move(deviceTask));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ(1u, m_device->CallsOf("Remove").size()) << testing::Join(Sends(*m_device));
    EXPECT_EQ((Rows{"DEV-1|2|d1|g1|805", "PIM-DID|2|p1|g1|805"}), MappingRows());
}

// --- Matching without capability records ---

struct RecordCase {
    const char* name;
    int32_t type;
    bool emptyRecords;  // else none at all
    std::vector<Param> device;
    std::vector<Param> pim;
    bool paired;
};

class MatchingWithoutCapabilities : public SyncScenario,
                                    public ::testing::WithParamInterface<RecordCase> {};

// A slow sync of one device item and one PIM item: equal items pair, different ones go to the
// other side each.
TEST_P(MatchingWithoutCapabilities, PairsEqualItemsOnly) {
    const RecordCase& c = GetParam();
    m_context->SetFullSync(c.type, true);
    if (c.emptyRecords) {
        SetCaps(c.type, {});
    }
    Behaviour(c.type).AddFromDevice(DeviceItem(c.type, "d1", c.device));
    Behaviour(c.type).AddFromPim(PimItem(c.type, "p1", c.pim));
    ASSERT_TRUE(RunSyncDone());
    const std::string t = std::to_string(c.type);
    if (c.paired) {
        EXPECT_EQ(Strings{}, Sends(*m_device));
        EXPECT_EQ(Strings{}, Sends(*m_pim));
        EXPECT_EQ((Rows{"DEV-1|" + t + "|d1|A|200", "PIM-DID|" + t + "|p1|A|1"}),
                  MappingRowsWithGuidLetters());
    } else {
        EXPECT_EQ(Strings{"Add"}, Sends(*m_device));
        EXPECT_EQ(Strings{"Add"}, Sends(*m_pim));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, MatchingWithoutCapabilities,
                         ::testing::Values(RecordCase{"EmptyRecordsKeepAnnAndCarlApart",
                                                      XCARD,
                                                      true,
                                                      {{CXCard::PARAM_NAME_GIVEN, {u"Ann"}}},
                                                      {{CXCard::PARAM_NAME_GIVEN, {u"Carl"}}},
                                                      false},
                                           RecordCase{"EmptyRecordsPairEqualContacts",
                                                      XCARD,
                                                      true,
                                                      {{CXCard::PARAM_NAME_GIVEN, {u"Ann"}},
                                                       {CXCard::PARAM_HOME_PHONE, {u"0171 1"}}},
                                                      {{CXCard::PARAM_NAME_GIVEN, {u"Ann"}},
                                                       {CXCard::PARAM_HOME_PHONE, {u"01711"}}},
                                                      true},
                                           RecordCase{"MissingRecordsPairIdenticalNotes",
                                                      XNOTE,
                                                      false,
                                                      {{CXNote::PARAM_NOTE, {u"Buy milk"}}},
                                                      {{CXNote::PARAM_NOTE, {u"Buy milk"}}},
                                                      true},
                                           RecordCase{"MissingRecordsKeepDifferentNotesApart",
                                                      XNOTE,
                                                      false,
                                                      {{CXNote::PARAM_NOTE, {u"Buy milk"}}},
                                                      {{CXNote::PARAM_NOTE, {u"Buy bread"}}},
                                                      false}),
                         [](const ::testing::TestParamInfo<RecordCase>& info) {
                             return info.param.name;
                         });

// --- LUID matches before content matches ---

// The device changed its contact d1 (paired with the PIM's p1) and added d2 with the same
// content, which the PIM's p1 also holds. d1 keeps its pair with p1; d2 is a new item of the PIM,
// and every GUID keeps its PIM row.
TEST_F(SyncScenario, ContentMatchNeverTakesAPimItemPairedByLuid) {
    SetCaps(XCARD, {{CXCard::PARAM_NAME_GIVEN, 1, 50}, {CXCard::PARAM_COMMENT, 1, 100}});
    AddMapping(XCARD, "g1", "d1", "p1");
    const std::vector<Param> content = {{CXCard::PARAM_NAME_GIVEN, {u"Ann"}},
                                        {CXCard::PARAM_COMMENT, {u"new number"}}};
    Behaviour(XCARD).UpdateFromPim(PimItem(XCARD, "p1", content));
    Behaviour(XCARD).UpdateFromDevice(DeviceItem(XCARD, "d1", content));
    Behaviour(XCARD).AddFromDevice(DeviceItem(XCARD, "d2", content));
    ASSERT_TRUE(RunSyncDone());
    EXPECT_EQ(Strings{}, Sends(*m_device));
    EXPECT_EQ(Strings{"Add"}, Sends(*m_pim));
    auto sent = SentItem(*m_pim, "Add");
    ASSERT_NE(nullptr, sent);
    EXPECT_EQ(u"d2", sent->GetDeviceLuid());
    // The PIM's row of the added item is provisional (2) until the PIM confirms its LUID.
    EXPECT_EQ(
        (Rows{"DEV-1|1|d1|A|200", "DEV-1|1|d2|B|200", "PIM-DID|1|d2|B|2", "PIM-DID|1|p1|A|200"}),
        MappingRowsWithGuidLetters());
}

}  // namespace
}  // namespace halyard::testing
