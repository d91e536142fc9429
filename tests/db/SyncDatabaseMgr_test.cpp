/*
 * Tests the store that links the item ids of two sides, such as "dev" and "pim", through a shared
 * GUID in PIMDATARECORD. Most tests insert rows with plain SQL, call one CSyncDatabaseMgr method,
 * then compare its result code, its outputs and the rows left in the file. DID (the side),
 * DataType and LUID together form the key of a mapping. Handles are counted and share one
 * connection, which the first operation opens; the path and lock timeout are therefore static and
 * are set before that. Later tests cover undo after faults, reopening, locking and batches.
 */
#include "db/SyncDatabaseMgr.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "DbTestUtil.h"
#include "platform/NamedLock.h"
#include "support/ZoneAndClock.h"

namespace halyard::testing {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// These are the numbers stored in the DataType column; expected rows below show them as the texts
// "2" and "4".
constexpr int32_t XTODO = 2;
constexpr int32_t XEVENT = 4;

class SyncDatabaseMgrTest : public DatabaseTest {};

TEST_F(SyncDatabaseMgrTest, GetLuidStatusDefaultsTo200WithoutARow) {
    // One row with status 805. The same LUID under another type is another key, so asking for 7 as
    // XTODO gives the default 200.
    InsertPimRow("dev", XEVENT, "7", "g7", 805);
    struct Case {
        const char16_t* luid;
        int32_t type;
        int32_t status;
    } cases[] = {{u"7", XEVENT, 805}, {u"8", XEVENT, 200}, {u"7", XTODO, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.luid));
        // -1 is no expected result, so the check also proves that the default is really written. A
        // missing row still returns S_OK.
        int32_t status = -1;
        EXPECT_EQ(m_db.GetLuidStatus(u"dev", c.luid, c.type, status), S_OK);
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(SyncDatabaseMgrTest, GetGuidEmptyWithoutARow) {
    InsertPimRow("dev", XEVENT, "7", "guid-7");
    // The output is cleared when no row matches, so a caller cannot go on with the GUID of an
    // earlier call.
    Text guid = u"stale";
    EXPECT_EQ(m_db.GetGuid(u"dev", XEVENT, u"8", guid), S_OK);
    EXPECT_EQ(guid, u"");
    EXPECT_TRUE(m_log.Has(log::LEVEL_DEBUG,
                          "GetGuid : No match for (DeviceId = dev, DataType = 4, "
                          "Luid = 8)!"));
    EXPECT_EQ(m_db.GetGuid(u"dev", XEVENT, u"7", guid), S_OK);
    EXPECT_EQ(guid, u"guid-7");
}

TEST_F(SyncDatabaseMgrTest, CreateNewGuidStoresOneServerRow) {
    Text guid;
    ASSERT_EQ(m_db.CreateNewGuid(guid), S_OK);
    ASSERT_EQ(guid.size(), 36u);
    // 32 hex digits in groups of 8, 4, 4, 4 and 12 with four hyphens make 36 characters. The
    // hyphens fall at 8, 8+1+4 = 13, then 18 and 23.
    for (size_t i = 0; i < guid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(guid[i], u'-');
        } else {
            // isupper is false for digits, so this accepts 0-9 and a-f and rejects A-F.
            EXPECT_TRUE(std::isxdigit(guid[i]) && !std::isupper(guid[i])) << ToUtf8(guid);
        }
    }
    EXPECT_EQ(m_file.Rows("SELECT ItemGUID, Status, ItemDate FROM SERVERDATARECORD"),
              (Rows{{ToUtf8(guid), "0", "0"}}));
    Text second;
    ASSERT_EQ(m_db.CreateNewGuid(second), S_OK);
    EXPECT_NE(second, guid);
}

TEST_F(SyncDatabaseMgrTest, MapLuidRekeysOrDeletes) {
    // The status argument works both ways. Its incoming 201 is stored in the re-keyed rows, and it
    // goes out as 200, or as 500 when the new LUID is empty and the row was deleted instead. A
    // LUID that matches nothing changes no row and still gives 200.
    struct Case {
        const char* name;
        const char16_t* oldLuid;
        const char16_t* newLuid;
        std::vector<int32_t> types;
        int32_t statusOut;
        Rows rows;  // DID, DataType, LUID, Status afterwards
    } cases[] = {
        {"new luid",
         u"60000000",
         u"abc",
         {XTODO, XEVENT},
         200,
         {{"dev", "2", "abc", "201"},
          {"dev", "4", "abc", "201"},
          {"dev", "8", "60000000", "1"},
          {"pim", "4", "60000000", "1"}}},
        {"empty new luid",
         u"60000000",
         u"",
         {XEVENT},
         500,
         {{"dev", "2", "60000000", "1"},
          {"dev", "8", "60000000", "1"},
          {"pim", "4", "60000000", "1"}}},
        {"no match",
         u"nothing",
         u"abc",
         {XEVENT},
         200,
         {{"dev", "2", "60000000", "1"},
          {"dev", "4", "60000000", "1"},
          {"dev", "8", "60000000", "1"},
          {"pim", "4", "60000000", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one database, so each must start from the same four rows.
        m_file.Exec("DELETE FROM PIMDATARECORD");
        InsertPimRow("dev", XTODO, "60000000", "g1", 1);
        InsertPimRow("dev", XEVENT, "60000000", "g2", 1);
        // Type 8 is in no case's type list and "pim" is another side. Both rows must survive every
        // case, which shows that the old LUID alone does not select a row.
        InsertPimRow("dev", 8, "60000000", "g3", 1);
        InsertPimRow("pim", XEVENT, "60000000", "g4", 1);
        int32_t status = 201;
        EXPECT_EQ(m_db.MapLuid(u"dev", c.types, c.oldLuid, c.newLuid, status), S_OK);
        EXPECT_EQ(status, c.statusOut);
        EXPECT_EQ(m_file.Rows("SELECT DID, DataType, LUID, Status FROM PIMDATARECORD ORDER BY "
                              "DID, DataType"),
                  c.rows);
    }
}

TEST_F(SyncDatabaseMgrTest, MapLuidOntoATakenLuidReplacesTheStaleRowOfThatKeyOnly) {
    // This row will be re-keyed to abc, which the g-stale row already holds for the same side and
    // type. The stale row has to go, or the key would exist twice.
    InsertPimRow("dev", XEVENT, "60000000", "g-new", 1);
    InsertPimRow("dev", XEVENT, "abc", "g-stale");
    InsertPimRow("dev", XTODO, "abc", "g-task");  // no task row to re-key: it stays
    InsertPimRow("pim", XEVENT, "abc", "g-pim");  // another side
    int32_t status = 201;
    EXPECT_EQ(m_db.MapLuid(u"dev", {XTODO, XEVENT}, u"60000000", u"abc", status), S_OK);
    EXPECT_EQ(status, 200);
    // g-new now sits under abc with the new status 201. The task row and the "pim" row keep their
    // 200, so neither was touched.
    EXPECT_EQ(m_file.Rows("SELECT DID, DataType, LUID, ItemGUID, Status FROM PIMDATARECORD "
                          "ORDER BY DID, DataType"),
              (Rows{{"dev", "2", "abc", "g-task", "200"},
                    {"dev", "4", "abc", "g-new", "201"},
                    {"pim", "4", "abc", "g-pim", "200"}}));
    EXPECT_TRUE(m_log.Has(log::LEVEL_WARNING,
                          "MapLuid: Luid abc of dev (data type 4) was already mapped to g-stale. "
                          "The new mapping of 60000000 replaces it."));
    // Mapping a LUID onto itself keeps its row.
    EXPECT_EQ(m_db.MapLuid(u"dev", {XEVENT}, u"abc", u"abc", status), S_OK);
    // The event row g-new and the task row g-task remain. Here the row that already holds the
    // target LUID is the row being mapped, so deleting it as stale would lose the mapping.
    EXPECT_EQ(m_file.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE DID = 'dev' AND LUID = 'abc'"),
              2);
}

TEST_F(SyncDatabaseMgrTest, UpdatePimDataNeverDuplicatesAKey) {
    ASSERT_EQ(m_db.UpdatePimData(u"dev", XEVENT, 1, u"20240101T100000Z", u"20240101T110000Z", u"g1",
                                 u"L1", u""),
              S_OK);
    // Same side, type and LUID as before, so the existing row is updated. Every column is
    // replaced, not merged: the empty start date turns the stored one into NULL.
    ASSERT_EQ(
        m_db.UpdatePimData(u"dev", XEVENT, 200, u"", u"20240102T000000Z", u"g2", u"L1", u"RRULE"),
        S_OK);
    EXPECT_EQ(m_file.Rows("SELECT DID, DataType, LUID, ItemGUID, Status, StartDate, EndDate, Data "
                          "FROM PIMDATARECORD"),
              (Rows{{"dev", "4", "L1", "g2", "200", "<NULL>", "20240102T000000Z", "RRULE"}}));
    // Another type or side is another key.
    ASSERT_EQ(m_db.UpdatePimData(u"dev", XTODO, 200, u"", u"", u"g3", u"L1", u""), S_OK);
    ASSERT_EQ(m_db.UpdatePimData(u"pim", XEVENT, 200, u"", u"", u"g2", u"P1", u""), S_OK);
    EXPECT_EQ(m_file.Count("SELECT COUNT(*) FROM PIMDATARECORD"), 3);

    // Plain SQL can store a key twice, so the table itself does not forbid it and the methods have
    // to keep keys unique.
    InsertPimRow("dev", XEVENT, "dup", "gd1");
    InsertPimRow("dev", XEVENT, "dup", "gd2");
    const std::string before = m_file.Dump();
    // With two rows under one key there is no telling which to update, so the call fails and
    // changes neither.
    EXPECT_EQ(m_db.UpdatePimData(u"dev", XEVENT, 200, u"", u"", u"g9", u"dup", u""), E_FAIL);
    EXPECT_TRUE(m_log.Has(log::LEVEL_ERROR,
                          "UpdatePimData: Database returned too many records. Recordcount > 1"));
    EXPECT_EQ(m_file.Dump(), before);
}

TEST_F(SyncDatabaseMgrTest, GetMappedLuidThroughTheSharedGuid) {
    // The lookup goes from LUID to GUID to the other side's row of the same type: D1 gives g1, and
    // g1 gives P1. T1 also carries g1 but is a task, so it must not make the result ambiguous.
    InsertPimRow("dev", XEVENT, "D1", "g1");
    InsertPimRow("pim", XEVENT, "P1", "g1");
    InsertPimRow("pim", XTODO, "T1", "g1");
    InsertPimRow("dev", XEVENT, "D2", "g2");
    InsertPimRow("pim", XEVENT, "P2a", "g2");
    InsertPimRow("pim", XEVENT, "P2b", "g2");
    struct Case {
        const char16_t* luid;
        HRESULT hr;
        // "kept" marks an output that was left alone. An unknown LUID returns S_OK without
        // touching it, unlike GetGuid, which clears its output. So a caller has to preset the
        // output to recognise "no mapping". D2 leads to g2 and from there to two rows, which is an
        // error.
        const char16_t* mapped;
    } cases[] = {{u"D1", S_OK, u"P1"}, {u"D9", S_OK, u"kept"}, {u"D2", E_FAIL, u"kept"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.luid));
        Text mapped = u"kept";
        EXPECT_EQ(m_db.GetMappedLuid(u"dev", XEVENT, c.luid, u"pim", mapped), c.hr);
        EXPECT_EQ(mapped, c.mapped);
    }
    EXPECT_TRUE(m_log.Has(log::LEVEL_DEBUG, "Luid D1 is mapped to P1"));
    EXPECT_TRUE(
        m_log.Has(log::LEVEL_ERROR, "GetMappedLuid: Recordset contained more than one tuple."));
}

TEST_F(SyncDatabaseMgrTest, GetLuidWithStatusKeepsEarlierEntries) {
    InsertPimRow("dev", XEVENT, "a", "g1", 200);
    InsertPimRow("dev", XEVENT, "b", "g2", 500);
    InsertPimRow("dev", XEVENT, "c", "g3", 805);
    InsertPimRow("dev", XEVENT, "d", "g4", 1);
    InsertPimRow("dev", XTODO, "e", "g5", 200);
    InsertPimRow("pim", XEVENT, "f", "g1", 200);
    struct Case {
        // Statuses to leave out. With {500, 802, 420, 805}, b (500) and c (805) drop out, while a
        // (200) and d (1) stay; a status that no row has does no harm.
        std::vector<int32_t> excluded;
        std::vector<Text> luids;
    } cases[] = {
        {{}, {u"earlier", u"a", u"b", u"c", u"d"}},
        {{500, 802, 420, 805}, {u"earlier", u"a", u"d"}},
        {{200, 1, 500, 805}, {u"earlier"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.excluded.size());
        // The method appends, so a caller can collect the LUIDs of several calls in one vector.
        std::vector<Text> luids{u"earlier"};
        EXPECT_EQ(m_db.GetLuidWithStatus(u"dev", XEVENT, c.excluded, luids), S_OK);
        EXPECT_EQ(luids, c.luids);
    }
}

TEST_F(SyncDatabaseMgrTest, GetLuidOutsideWindowBoundaries) {
    // The zone matters only for rows that lie on midnight: CET is UTC+1 in January.
    ScopedZoneAndClock zone(CentralEuropeanZone());
    // A row is outside when it ends at or before the window start, or starts after the window end.
    // Both limits are tested one second apart: an end at 23:00:00Z is outside and at 23:00:01Z is
    // not; a start at 22:59:59Z is inside and at 23:00:00Z is not. The row with RRULE data is not
    // reported although both its dates lie in 2023.
    struct Row {
        const char* luid;
        const char* start;
        const char* end;
        const char* data;
        bool outside;
    } rows[] = {
        {"inside", "20240115T100000Z", "20240115T110000Z", "", false},
        {"recurring", "20230101T100000Z", "20230101T110000Z", "RRULE", false},
        {"ends-at-start", "20240109T100000Z", "20240110T230000Z", "", true},
        {"ends-after-start", "20240109T100000Z", "20240110T230001Z", "", false},
        {"starts-at-end", "20240131T225959Z", "20240201T100000Z", "", false},
        {"starts-after-end", "20240131T230000Z", "20240201T100000Z", "", true},
        // Dates that cannot be read never count as outside.
        {"no-end", "20240115T100000Z", "", "", false},
        {"no-dates", "", "", "", false},
        {"no-start-old-end", "", "20200101T000000Z", "", false},
        {"unreadable-end", "20200101T100000Z", "garbage", "", false},
        // Local midnight to midnight: 10 Jan 23:00Z to 11 Jan 23:00Z after conversion, so the end
        // is after the window start; unconverted it would end at 11 Jan 00:00Z, also inside.
        {"all-day-inside", "20240111T000000Z", "20240112T000000Z", "", false},
        // 9 Jan 23:00Z to 10 Jan 23:00Z after conversion: ends at the window start. Unconverted
        // it would end at 11 Jan 00:00Z, inside the window.
        {"all-day-before", "20240110T000000Z", "20240111T000000Z", "", true},
    };
    for (const Row& r : rows) {
        InsertPimRow("dev", XEVENT, r.luid, std::string("g-") + r.luid, 200, r.start, r.end,
                     r.data);
    }
    // By its dates this row lies far outside, so only its type keeps it out of the result.
    InsertPimRow("dev", XTODO, "other-type", "gx", 200, "20200101T000000Z", "20200101T010000Z");
    std::vector<Text> luids{u"earlier"};
    // In local CET time the window runs from 11 January 00:00:00 to 31 January 23:59:59.
    ASSERT_EQ(
        m_db.GetLuidOutsideWindow(u"dev", XEVENT, u"20240110T230000Z", u"20240131T225959Z", luids),
        S_OK);
    std::vector<Text> expected{u"earlier"};
    // The expected list follows the order of insertion, because the comparison below is
    // order-sensitive.
    for (const Row& r : rows) {
        if (r.outside) {
            expected.push_back(FromUtf8(r.luid));
        }
    }
    EXPECT_EQ(luids, expected);
}

TEST_F(SyncDatabaseMgrTest, RemoveAllMappingsLeavesTheOtherSide) {
    InsertPimRow("dev", XEVENT, "D1", "g1");
    InsertPimRow("pim", XEVENT, "P1", "g1");
    InsertPimRow("dev", XTODO, "D2", "g2");
    InsertPimRow("other", XEVENT, "O1", "g3");
    // Of these entries, g1, D1 and the 'dev' entry of type 4 belong to the side and type being
    // removed. The others must stay.
    m_file.Exec(
        "INSERT INTO SERVERDATARECORD VALUES ('g1', 0, '0'), ('g2', 0, '0'), ('g3', 0, '0');"
        "INSERT INTO RECURRENCYMAPPING VALUES ('D1'), ('D2');"
        "INSERT INTO DEVICEDATARECORD VALUES ('dev', 4, 'x'), ('dev', 2, 'y')");
    ASSERT_EQ(m_db.RemoveAllMappings(u"dev", XEVENT), S_OK);
    // P1 keeps its mapping row although the server record of its GUID g1 is gone. Only the named
    // side loses its mappings.
    EXPECT_EQ(m_file.Rows("SELECT DID, LUID FROM PIMDATARECORD ORDER BY rowid"),
              (Rows{{"pim", "P1"}, {"dev", "D2"}, {"other", "O1"}}));
    EXPECT_EQ(m_file.Rows("SELECT ItemGUID FROM SERVERDATARECORD ORDER BY rowid"),
              (Rows{{"g2"}, {"g3"}}));
    EXPECT_EQ(m_file.Rows("SELECT * FROM RECURRENCYMAPPING"), (Rows{{"D2"}}));
    EXPECT_EQ(m_file.Rows("SELECT LUID FROM DEVICEDATARECORD"), (Rows{{"y"}}));
}

TEST_F(SyncDatabaseMgrTest, RemoveAllMappingsForGuidRemovesEveryTrace) {
    InsertPimRow("dev", XEVENT, "D1", "g1");
    InsertPimRow("pim", XEVENT, "P1", "g1");
    InsertPimRow("dev", XEVENT, "D2", "g2");
    // The helper stores an empty GUID as NULL, so D3 is a mapping without a GUID.
    InsertPimRow("dev", XEVENT, "D3", "");
    m_file.Exec(
        "INSERT INTO SERVERDATARECORD VALUES ('g1', 0, '0'), ('g2', 0, '0');"
        "INSERT INTO RECURRENCYMAPPING VALUES ('P1'), ('D2');"
        "INSERT INTO DEVICEDATARECORD VALUES ('dev', 4, 'D1'), ('dev', 4, 'D2')");
    const std::string before = m_file.Dump();
    // Empty text is bound as NULL, which is just what D3 holds. The call has to treat an empty
    // GUID as nothing to do, or it could remove every mapping that has no GUID yet.
    ASSERT_EQ(m_db.RemoveAllMappingsForGuid(u""), S_OK);
    EXPECT_EQ(m_file.Dump(), before);

    ASSERT_EQ(m_db.RemoveAllMappingsForGuid(u"g1"), S_OK);
    // Both sides of g1 are gone, unlike after RemoveAllMappings. RECURRENCYMAPPING holds LUIDs and
    // no GUID, so its P1 entry can be tied to g1 only by way of the mapping rows.
    EXPECT_EQ(m_file.Rows("SELECT LUID FROM PIMDATARECORD ORDER BY rowid"), (Rows{{"D2"}, {"D3"}}));
    EXPECT_EQ(m_file.Rows("SELECT ItemGUID FROM SERVERDATARECORD"), (Rows{{"g2"}}));
    EXPECT_EQ(m_file.Rows("SELECT * FROM RECURRENCYMAPPING"), (Rows{{"D2"}}));
    EXPECT_EQ(m_file.Rows("SELECT LUID FROM DEVICEDATARECORD"), (Rows{{"D2"}}));
}

TEST_F(SyncDatabaseMgrTest, TextsWithQuotesAndNonAsciiRoundTrip) {
    // The texts contain both kinds of quotes, a statement and characters outside ASCII. They go
    // through writes, key lookups and the join over the GUID, so a value pasted into SQL anywhere
    // on the way would show.
    const Text did = u"d'ev\"; DELETE FROM PIMDATARECORD; --";
    const Text luid = u"L\u00fc\u20ac\U0001F4C5'";
    const Text pimLuid = u"P;\u00e9";
    const Text guid = u"g'1";
    ASSERT_EQ(m_db.UpdatePimData(did, XEVENT, 200, u"", u"", guid, luid, u""), S_OK);
    ASSERT_EQ(m_db.UpdatePimData(u"pim", XEVENT, 200, u"", u"", guid, pimLuid, u""), S_OK);
    Text read;
    ASSERT_EQ(m_db.GetGuid(did, XEVENT, luid, read), S_OK);
    EXPECT_EQ(read, guid);
    ASSERT_EQ(m_db.GetMappedLuid(did, XEVENT, luid, u"pim", read), S_OK);
    EXPECT_EQ(read, pimLuid);
    // The same pair is followed in the opposite direction; neither side is special to the lookup.
    ASSERT_EQ(m_db.GetMappedLuid(u"pim", XEVENT, pimLuid, did, read), S_OK);
    EXPECT_EQ(read, luid);
    // Two rows mean that the DELETE inside the device id was stored as text and not run.
    EXPECT_EQ(m_file.Count("SELECT COUNT(*) FROM PIMDATARECORD"), 2);
}

TEST_F(SyncDatabaseMgrTest, InjectedFailureInTheMiddleLeavesNoChange) {
    InsertPimRow("dev", XEVENT, "D1", "g1");
    InsertPimRow("dev", XEVENT, "D2", "g2");
    m_file.Exec(
        "INSERT INTO SERVERDATARECORD VALUES ('g1', 0, '0');"
        "INSERT INTO RECURRENCYMAPPING VALUES ('D1')");
    const std::string before = m_file.Dump();
    // Each case lets some of the work succeed or begin and then breaks it. The method must return
    // E_FAIL and leave the file exactly as it was.
    struct Case {
        const char* name;
        CADOOperation operation;
        int failAt;  // the n-th call of that operation fails
        std::function<HRESULT(CSyncDatabaseMgr&)> call;
    } cases[] = {
        {"RemoveAllMappings, third delete", CADOOperation::Execute, 3,
         [](CSyncDatabaseMgr& db) { return db.RemoveAllMappings(u"dev", XEVENT); }},
        {"RemoveAllMappingsForGuid, last delete", CADOOperation::Execute, 4,
         [](CSyncDatabaseMgr& db) { return db.RemoveAllMappingsForGuid(u"g1"); }},
        {"RemoveAllMappings, commit", CADOOperation::CommitTrans, 1,
         [](CSyncDatabaseMgr& db) { return db.RemoveAllMappings(u"dev", XEVENT); }},
        {"UpdatePimData, row write", CADOOperation::WriteRow, 1,
         [](CSyncDatabaseMgr& db) {
             // D1 already exists, so the write that fails here is an update of its row.
             return db.UpdatePimData(u"dev", XEVENT, 1, u"", u"", u"g9", u"D1", u"");
         }},
        {"SetSyncSettings, second new row", CADOOperation::WriteRow, 2,
         [](CSyncDatabaseMgr& db) {
             // Three new settings need three row writes. The first succeeds, the second fails, and
             // the first must be undone as well.
             return db.SetSyncSettings(u"dev", {{u"a", u"1"}, {u"b", u"2"}, {u"c", u"3"}});
         }},
        {"GetSyncAnchors, second new row", CADOOperation::WriteRow, 2,
         [](CSyncDatabaseMgr& db) {
             // The map holds pointers, so both anchors have to outlive the call. This getter also
             // writes: types without a stored anchor get a new row, and the second of the two
             // writes fails.
             CSyncAnchor a, b;
             CSyncAnchorMap anchors{{XTODO, &a}, {XEVENT, &b}};
             return db.GetSyncAnchors(u"dev", anchors);
         }},
        {"CreateNewGuid, insert", CADOOperation::Execute, 1,
         [](CSyncDatabaseMgr& db) {
             Text guid;
             return db.CreateNewGuid(guid);
         }},
        {"MapLuid, begin", CADOOperation::BeginTrans, 1,
         [](CSyncDatabaseMgr& db) {
             int32_t status = 200;
             return db.MapLuid(u"dev", {XEVENT}, u"D1", u"N1", status);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        // The && counts only calls of the chosen operation and fails just the n-th. The hook
        // refers to calls and c of this round, so it must be removed before the round ends.
        SetADOFaultHookForTests([&](CADOOperation operation, std::string_view) {
            return operation == c.operation && ++calls == c.failAt;
        });
        EXPECT_EQ(c.call(m_db), E_FAIL);
        SetADOFaultHookForTests({});
        // Fewer calls would mean that the fault never struck. More would mean that the method
        // carried on with, or repeated, the operation after it had failed.
        EXPECT_EQ(calls, c.failAt);
        EXPECT_EQ(m_file.Dump(), before);
    }
    // The connection is usable afterwards.
    EXPECT_EQ(m_db.RemoveAllMappings(u"dev", XEVENT), S_OK);
    // The call that failed twice in the cases above now removes both rows, so no open transaction
    // was left behind on the connection.
    EXPECT_EQ(m_file.Count("SELECT COUNT(*) FROM PIMDATARECORD"), 0);
}

TEST(SyncDatabaseLifetime, ReopensAfterTheLastHandle) {
    // Both files hold the same key with different GUIDs, so the GUID that is read tells which file
    // the connection uses.
    TestDatabase first;
    TestDatabase second;
    first.Exec(
        "INSERT INTO PIMDATARECORD (DID, DataType, LUID, ItemGUID) VALUES "
        "('dev', 4, '1', 'first')");
    second.Exec(
        "INSERT INTO PIMDATARECORD (DID, DataType, LUID, ItemGUID) VALUES "
        "('dev', 4, '1', 'second')");
    CSyncDatabaseMgr::SetDatabasePathOverride(first.Path());
    LogRecorder log;
    Text guid;
    {
        CSyncDatabaseMgr a;
        {
            CSyncDatabaseMgr b;
            // Two handles are alive, yet neither has opened the database: construction only
            // counts, and the first operation opens.
            EXPECT_EQ(CSyncDatabaseMgr::GetRefCount(), 2);
            EXPECT_TRUE(
                log.Has(log::LEVEL_DEBUG, "DatabaseMgr ref count: 2 when leaving constructor"));
        }
        EXPECT_FALSE(CSyncDatabaseMgr::HasImplementation());  // no operation yet
        ASSERT_EQ(a.GetGuid(u"dev", XEVENT, u"1", guid), S_OK);
        EXPECT_EQ(guid, u"first");
        EXPECT_TRUE(CSyncDatabaseMgr::HasImplementation());
        // The connection stays open while a handle exists.
        CSyncDatabaseMgr::SetDatabasePathOverride(second.Path());
        // The new path is not looked at while the shared connection is open, so the answer still
        // comes from the first file.
        ASSERT_EQ(a.GetGuid(u"dev", XEVENT, u"1", guid), S_OK);
        EXPECT_EQ(guid, u"first");
    }
    // The last handle has gone and took the connection with it. Only now can a changed path take
    // effect.
    EXPECT_EQ(CSyncDatabaseMgr::GetRefCount(), 0);
    EXPECT_FALSE(CSyncDatabaseMgr::HasImplementation());
    EXPECT_TRUE(log.Has(log::LEVEL_DEBUG, "DatabaseMgr ref count is 0. Deleting singleton."));
    EXPECT_TRUE(log.Has(log::LEVEL_DEBUG, "Database was open. Closing database"));
    CSyncDatabaseMgr c;
    // A new handle starts over and opens the path that is set at this moment.
    ASSERT_EQ(c.GetGuid(u"dev", XEVENT, u"1", guid), S_OK);
    EXPECT_EQ(guid, u"second");
}

TEST(SyncDatabaseOpen, MissingOrUnreadableFileFailsEveryMethod) {
    TestDatabase file;
    const std::string garbage = file.Folder() + "/garbage.mdb";
    {
        std::FILE* f = std::fopen(garbage.c_str(), "w");
        // Some text is needed: SQLite accepts an empty file as an empty database, and the open
        // would not fail.
        std::fputs("not a database, just text long enough to be looked at as a header", f);
        std::fclose(f);
    }
    for (const std::string& path : {file.Folder() + "/missing.mdb", garbage}) {
        SCOPED_TRACE(path);
        CSyncDatabaseMgr::SetDatabasePathOverride(path);
        LogRecorder log;
        CSyncDatabaseMgr db;
        Text guid = u"stale";
        // The constructor cannot report a failed open, as opening waits for the first operation.
        // Each method therefore has to return the failure itself.
        EXPECT_EQ(db.GetGuid(u"dev", XEVENT, u"1", guid), E_FAIL);
        EXPECT_EQ(guid, u"");  // emptied before the open
        int32_t status = 123;
        EXPECT_EQ(db.GetLuidStatus(u"dev", u"1", XEVENT, status), E_FAIL);
        // Except for the GUID above, outputs keep their values when the open fails: the status,
        // the map and the four device texts.
        EXPECT_EQ(status, 123);
        CSettingsMap settings{{u"kept", u"1"}};
        EXPECT_EQ(db.GetSyncSettings(u"dev", settings), E_FAIL);
        EXPECT_EQ(settings.size(), 1u);
        Text name = u"n", user = u"u", pass = u"p", nonce = u"x";
        EXPECT_EQ(db.GetDeviceInfo(u"dev", name, user, pass, nonce), E_FAIL);
        // Joining the four one-letter values checks in one step that none of them was changed or
        // cleared.
        EXPECT_EQ(name + user + pass + nonce, u"nupx");
        EXPECT_EQ(db.CreateNewGuid(guid), E_FAIL);
        EXPECT_TRUE(log.Has(log::LEVEL_FATAL, "Database not initialised."));
        // The error block's line breaks are written escaped: the record stays one line.
        EXPECT_TRUE(log.Has(log::LEVEL_FATAL,
                            "CSyncDatabaseImpl: Failed to open database with "
                            "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" +
                                path + ".\\nError:"));
    }
}

TEST(SyncDatabaseLock, StaysLockedFailsWithoutHanging) {
    TestDatabase file;
    CSyncDatabaseMgr::SetLockTimeout(std::chrono::milliseconds(100));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.Path().c_str(), &other), SQLITE_OK);
    // A second connection holds SQLite's write lock. This is separate from the named mutex, which
    // stays free here.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    LogRecorder log;
    {
        CSyncDatabaseMgr db;
        // The write waits for at most the 100 ms set above and then returns E_FAIL instead of
        // blocking the caller.
        EXPECT_EQ(db.UpdateLuidStatus(u"dev", u"1", XEVENT, 500), E_FAIL);
        EXPECT_TRUE(log.Has(log::LEVEL_ERROR, "database is locked"));
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        // The fresh database has no row for this LUID, and updating the status of a missing row
        // still counts as success.
        EXPECT_EQ(db.UpdateLuidStatus(u"dev", u"1", XEVENT, 500), S_OK);
    }
    sqlite3_close(other);
    // The timeout is static and this test has no fixture to restore it, so it is put back to 0 by
    // hand, as DatabaseTest does after its tests.
    CSyncDatabaseMgr::SetLockTimeout(std::chrono::milliseconds(0));
}

TEST(SyncDatabaseLock, DatabaseMutexIsReentrantAndBounded) {
    TestDatabase file;
    CSyncDatabaseMgr::SetLockTimeout(std::chrono::milliseconds(100));
    // The same name gives the same mutex that the manager takes around its operations, through a
    // separate object.
    NamedLock mutex(kDatabaseMutexName);
    LogRecorder log;
    CSyncDatabaseMgr db;
    int32_t status = 0;
    {
        // The thread that holds the mutex may use the database.
        NamedLockGuard held(mutex);
        EXPECT_EQ(db.GetLuidStatus(u"dev", u"1", XEVENT, status), S_OK);
    }
    // Held by another thread: the call gives up after the timeout.
    std::promise<void> taken, release;
    // Ownership belongs to a thread, so a second one is needed to keep the main thread out.
    std::thread holder([&] {
        NamedLockGuard held(mutex);
        // Signalled only once the mutex is held. Without this handshake the call below could run
        // before the holder has locked and would succeed.
        taken.set_value();
        release.get_future().wait();
    });
    taken.get_future().wait();
    status = 0;
    EXPECT_EQ(db.GetLuidStatus(u"dev", u"1", XEVENT, status), E_FAIL);
    // Still 0 and not the default 200: a call that never got the mutex leaves its output alone.
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(
        log.Has(log::LEVEL_ERROR, "GetLuidStatus: Timed out waiting for the database mutex"));
    release.set_value();
    // Joining makes sure that the mutex is free before the next call, and that the thread has
    // finished with the promises.
    holder.join();
    EXPECT_EQ(db.GetLuidStatus(u"dev", u"1", XEVENT, status), S_OK);
    EXPECT_EQ(status, 200);
    CSyncDatabaseMgr::SetLockTimeout(std::chrono::milliseconds(0));
}

// A batch runs the same operations as one-by-one calls: the same results, the same rows in the
// same order; a failing operation (a duplicate key, an injected write fault) is undone alone.
TEST_F(SyncDatabaseMgrTest, BatchLeavesTheRowsOfOneByOneCalls) {
    // Runs one fixed sequence with or without a batch and returns the result codes with a dump of
    // the file, so that the two runs can be compared as a whole.
    const auto run = [this](bool batched) {
        m_file.Exec("DELETE FROM PIMDATARECORD; DELETE FROM SERVERDATARECORD;");
        // A key stored twice makes the later update of "dup" fail on its own, without an injected
        // fault.
        InsertPimRow("dev", XEVENT, "dup", "gd1");
        InsertPimRow("dev", XEVENT, "dup", "gd2");
        InsertPimRow("dev", XEVENT, "old", "g0");
        std::vector<HRESULT> results;
        std::unique_ptr<CSyncDatabaseMgr::CBatch> batch;
        if (batched) {
            // The batch lives on the heap so that it can be ended before the dump is taken, and
            // not only when the lambda returns.
            batch = std::make_unique<CSyncDatabaseMgr::CBatch>(m_db);
            EXPECT_TRUE(batch->IsActive());
        }
        results.push_back(m_db.UpdatePimData(u"dev", XEVENT, 200, u"s", u"e", u"g1", u"a", u""));
        // Fails on the duplicate key. Within a batch this must not undo the write of "a" just
        // before it.
        results.push_back(m_db.UpdatePimData(u"dev", XEVENT, 200, u"", u"", u"g9", u"dup", u""));
        int32_t status = 201;
        // The row g0 moves from old to new here and is deleted by its GUID at the end of the
        // sequence, so neither LUID is in the final rows.
        results.push_back(m_db.MapLuid(u"dev", {XEVENT}, u"old", u"new", status));
        results.push_back(m_db.UpdatePimData(u"pim", XEVENT, 201, u"", u"", u"g1", u"p", u"x"));
        // While this hook is set every row write fails. It is removed right after one call, so
        // that only the row for "b" is lost.
        SetADOFaultHookForTests([](CADOOperation operation, std::string_view) {
            return operation == CADOOperation::WriteRow;
        });
        results.push_back(m_db.UpdatePimData(u"dev", XEVENT, 200, u"", u"", u"g2", u"b", u""));
        SetADOFaultHookForTests({});
        // Writes "a" a second time: the later operation must find the row that an earlier one in
        // the same batch wrote.
        results.push_back(m_db.UpdatePimData(u"dev", XEVENT, 500, u"", u"", u"g1", u"a", u""));
        results.push_back(m_db.RemoveAllMappingsForGuid(u"g0"));
        // Ends the batch so that the dump shows its final state. In the one-by-one run the pointer
        // is null and this does nothing.
        batch.reset();
        return std::make_pair(results, m_file.Dump());
    };
    const auto oneByOne = run(false);
    const auto batched = run(true);
    // The second and fifth calls fail, on the duplicate key and the injected fault; the calls
    // after them still succeed.
    EXPECT_EQ(oneByOne.first, (std::vector<HRESULT>{S_OK, E_FAIL, S_OK, S_OK, E_FAIL, S_OK, S_OK}));
    EXPECT_EQ(batched.first, oneByOne.first);
    EXPECT_EQ(batched.second, oneByOne.second);
    // These are the rows of the batched run, which came last. "a" still stands before "p" although
    // it was written again later, so its row was updated in place and not deleted and inserted
    // anew.
    EXPECT_EQ(m_file.Rows("SELECT DID, LUID, Status FROM PIMDATARECORD ORDER BY rowid"),
              (Rows{{"dev", "dup", "200"},
                    {"dev", "dup", "200"},
                    {"dev", "a", "500"},
                    {"pim", "p", "201"}}));
}

// While a batch is open the named mutex is held once: another process's operations wait for
// the batch's end instead of interleaving with it.
TEST_F(SyncDatabaseMgrTest, BatchHoldsTheNamedMutexUntilItEnds) {
    // A second lock object with the same name takes the place of another process.
    NamedLock other(kDatabaseMutexName);
    {
        CSyncDatabaseMgr::CBatch batch(m_db);
        ASSERT_TRUE(batch.IsActive());
        Text guid;
        EXPECT_EQ(m_db.CreateNewGuid(guid), S_OK);
        // The mutex is reentrant, so a try from this thread would succeed even during the batch.
        // Another thread has to try, and the one that locks must also unlock.
        auto tryFromAnotherThread = std::async(std::launch::async, [&] {
            const bool got = other.TryLock();
            if (got) {
                other.Unlock();
            }
            return got;
        });
        // get() waits for the attempt to finish, so it surely falls within the batch's lifetime.
        EXPECT_FALSE(tryFromAnotherThread.get());
    }
    auto afterwards = std::async(std::launch::async, [&] {
        const bool got = other.TryLock();
        if (got) {
            other.Unlock();
        }
        return got;
    });
    EXPECT_TRUE(afterwards.get());
    // The row created inside the batch is in the file once the batch has ended.
    EXPECT_EQ(m_file.Count("SELECT COUNT(*) FROM SERVERDATARECORD"), 1);
}

}  // namespace
}  // namespace halyard::testing
