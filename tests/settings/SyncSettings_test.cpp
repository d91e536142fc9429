/*
 * Checks device settings in three places: what the getters answer after Load, what stays in memory
 * until Store, and which rows end up in the tables. The fixture puts rows in by plain SQL and
 * reads them back the same way, so the database side is judged without the class under test. Tests
 * that need a known device add its DEVICEINFO row before Load; without that row the device counts
 * as new and Store creates the record. One test sends the database path to a missing folder to see
 * Load and Store fail, and the type names are checked without a database.
 */
#include "session/SyncSettings.h"

#include <gtest/gtest.h>

#include <string>

#include "db/SyncDatabaseMgr.h"
#include "support/LogCapture.h"
#include "support/TempEnvironment.h"
#include "support/TestDatabase.h"
#include "toolbox/XObject.h"

namespace halyard {
namespace {

using testing::LogCapture;
using testing::TempEnvironment;
using testing::TestDatabase;

class SyncSettingsTest : public ::testing::Test {
protected:
    void AddDevice(const std::string& did) {
        m_db.Exec("INSERT INTO DEVICEINFO (DID, DeviceName, User, Pass, nounce) VALUES ('" + did +
                  "', 'Phone', 'u', 'p', 'n')");
    }
    void AddSetting(const std::string& did, const std::string& name, const std::string& value) {
        m_db.Exec("INSERT INTO SYNCSETTINGS (DID, Name, Value) VALUES ('" + did + "', '" + name +
                  "', '" + value + "')");
    }
    std::string StoredSetting(const std::string& did, const std::string& name) {
        const auto rows = m_db.Rows("SELECT Value FROM SYNCSETTINGS WHERE DID = '" + did +
                                    "' AND Name = '" + name + "'");
        return rows.empty() ? "<none>" : rows[0][0];
    }
    static Text Value(const CSyncSettings& settings, const Text& name) {
        Text value;
        // The fallback text makes a missing key visible in a comparison; with an empty fallback it
        // would look like a key stored with an empty value.
        settings.GetValue(name, value, u"<none>");
        return value;
    }

    TestDatabase m_db;
};

TEST_F(SyncSettingsTest, UnknownDeviceHasDefaultsAndStoreCreatesItsAccountRecord) {
    TempEnvironment env;
    // The registry text has to exist before the settings are loaded and stored. Its password is
    // written as pa\"ss, with the quote escaped for the registry format, and must reach the
    // database as pa"ss.
    env.WriteRegistry(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3\\"
        "Account]\n\"DefaultUser\"=\"guest\"\n\"DefaultPassword\"=\"pa\\\"ss\"\n");
    CSyncSettings settings;
    ASSERT_TRUE(settings.Load(u"new-device"));
    EXPECT_TRUE(settings.IsNewDevice());
    // With nothing stored, synchronisation is off for the type but a full sync counts as forced,
    // so the two defaults point in opposite directions.
    for (int32_t type : {XCARD, XTODO, XEVENT, XNOTE, XMAIL}) {
        SCOPED_TRACE(type);
        EXPECT_FALSE(settings.ShouldSync(type));
        EXPECT_TRUE(settings.ShouldForceFullSync(type));
        EXPECT_FALSE(settings.NoDeleteInPim(type));
    }
    EXPECT_FALSE(settings.ShouldSyncAllTodos());
    EXPECT_FALSE(settings.ShouldSyncAllCalendarItems());
    EXPECT_FALSE(settings.ShouldSyncFutureCalendarItems());
    // The start values differ from the expected 30, 90 and 20, so a getter that left its argument
    // untouched would fail the test.
    int32_t prior = 0;
    int32_t after = 0;
    int32_t priorFuture = 0;
    settings.GetCalendarWindowDays(prior, after);
    settings.GetCalendarPriorFutureDays(priorFuture);
    EXPECT_EQ(30, prior);
    EXPECT_EQ(90, after);
    EXPECT_EQ(20, priorFuture);
    EXPECT_EQ(0, settings.GetConflictResolution());
    EXPECT_EQ(0, settings.GetFullSyncType());

    settings.SetBoolValue(u"SyncContacts", true);
    ASSERT_TRUE(settings.Store());
    // Exactly one record is expected. The device name stays NULL because only the account part has
    // defaults, and the nonce column starts as the text "none".
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"<NULL>", "guest", "pa\"ss", "none"}}),
              m_db.Rows("SELECT DeviceName, User, Pass, nounce FROM DEVICEINFO WHERE DID = "
                        "'new-device'"));
    EXPECT_EQ("1", StoredSetting("new-device", "SyncContacts"));
}

TEST_F(SyncSettingsTest, WithoutConfiguredDefaultAccountTheAccountIsEmpty) {
    TempEnvironment env;  // an empty registry stand-in
    CSyncSettings settings;
    ASSERT_TRUE(settings.Load(u"dev"));
    ASSERT_TRUE(settings.Store());
    // User and password are NULL here, not empty strings; the nonce text is the same as with a
    // configured account.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"<NULL>", "<NULL>", "none"}}),
              m_db.Rows("SELECT User, Pass, nounce FROM DEVICEINFO WHERE DID = 'dev'"));
}

TEST_F(SyncSettingsTest, ValueForms) {
    AddDevice("dev");
    struct Case {
        const char* stored;
        int32_t prior;
    };
    // A number is read from an optional sign and the digits after it, up to the first other
    // character: "12ab" gives 12 and "+5x" gives 5. With no digit in that place the result is 0,
    // as for "+-3" and the empty string. Only a missing row, the nullptr case, yields the default
    // of 30.
    const Case cases[] = {{"12ab", 12}, {"abc", 0}, {nullptr, 30}, {"-7", -7},
                          {"+5x", 5},   {"+-3", 0}, {"", 0},       {"45", 45}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(missing)");
        // Clears the previous case's row; otherwise the nullptr case would find an old
        // CalSyncPrior instead of a missing key.
        m_db.Exec("DELETE FROM SYNCSETTINGS");
        if (c.stored) {
            AddSetting("dev", "CalSyncPrior", c.stored);
        }
        CSyncSettings settings;
        ASSERT_TRUE(settings.Load(u"dev"));
        EXPECT_FALSE(settings.IsNewDevice());
        // No case expects -1, so an output that was never written cannot pass.
        int32_t prior = -1;
        int32_t after = -1;
        settings.GetCalendarWindowDays(prior, after);
        EXPECT_EQ(c.prior, prior);
        EXPECT_EQ(90, after);
    }
    m_db.Exec("DELETE FROM SYNCSETTINGS");
    AddSetting("dev", "SyncMail", "true");
    AddSetting("dev", "SyncNotes", "1");
    AddSetting("dev", "ConflictRes", "3");
    AddSetting("dev", "DeleteNoteInPim", "0");
    CSyncSettings settings;
    ASSERT_TRUE(settings.Load(u"dev"));
    // Only "1" is shown to switch a flag on; the word "true" leaves mail synchronisation off.
    EXPECT_FALSE(settings.ShouldSync(XMAIL));
    EXPECT_TRUE(settings.ShouldSync(XNOTE));
    EXPECT_EQ(3, settings.GetConflictResolution());
    // The stored flag has the opposite sense of the getter: a delete flag of "0" makes
    // NoDeleteInPim true.
    EXPECT_TRUE(settings.NoDeleteInPim(XNOTE));
    EXPECT_TRUE(settings.ShouldForceFullSync(XCARD));  // missing key
}

TEST_F(SyncSettingsTest, CalendarAndTaskCouplingOnLoad) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> stored;
        const char16_t* todoForce;
        const char16_t* calForce;
    };
    const Case cases[] = {
        // A forced calendar forces the tasks too.
        {{{"SyncCalendar", "1"}, {"Calendar.ForceFullSync", "1"}, {"SyncTodo", "1"}}, u"1", u"1"},
        // Tasks not synchronised: nothing changes.
        {{{"SyncTodo", "0"},
          {"Todo.ForceFullSync", "1"},
          {"SyncCalendar", "1"},
          {"Calendar.ForceFullSync", "0"}},
         u"1",
         u"0"},
        // A forced task list forces the calendar.
        {{{"SyncTodo", "1"}, {"Todo.ForceFullSync", "1"}, {"SyncCalendar", "1"}}, u"1", u"1"},
        // Nothing forced: the missing keys stay missing.
        {{{"SyncTodo", "1"}, {"SyncCalendar", "1"}}, u"<none>", u"<none>"},
    };
    AddDevice("dev");
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index++);
        // Only the settings are cleared between cases; the device row added before the loop stays,
        // so the device is a known one in every case.
        m_db.Exec("DELETE FROM SYNCSETTINGS");
        for (const auto& [name, value] : c.stored) {
            AddSetting("dev", name, value);
        }
        CSyncSettings settings;
        ASSERT_TRUE(settings.Load(u"dev"));
        EXPECT_EQ(Text(c.todoForce), Value(settings, u"Todo.ForceFullSync"));
        EXPECT_EQ(Text(c.calForce), Value(settings, u"Calendar.ForceFullSync"));
    }
}

TEST_F(SyncSettingsTest, ForceFullSyncReachesTheDatabaseOnlyWithStore) {
    AddDevice("dev");
    AddSetting("dev", "Contact.ForceFullSync", "1");
    AddSetting("dev", "Unrelated", "kept");
    m_db.Exec(
        "INSERT INTO PIMSETTINGS (DID, Name, Value) VALUES ('dev', 'Folder', 'SQBuAGIAbwB4AA==')");
    CSyncSettings settings;
    ASSERT_TRUE(settings.Load(u"dev"));
    SettingsMap pim;
    settings.CopyPimSettingsTo(pim);
    EXPECT_EQ(Text(u"Inbox"), pim[u"Folder"]);  // decoded on load
    // Starts after Load, so the lines checked below come from the calls that follow.
    LogCapture logs;
    settings.SetForceFullSync(XCARD, false);
    EXPECT_TRUE(logs.Contains("Setting force full sync to false in db for XCARD"));
    settings.SetForceFullSync(32, false);  // not a type: nothing changes
    EXPECT_FALSE(settings.ShouldForceFullSync(XCARD));
    // The change so far lives in memory only: the getter already answers false while the row still
    // holds "1".
    EXPECT_EQ("1", StoredSetting("dev", "Contact.ForceFullSync"));
    ASSERT_TRUE(settings.Store());
    EXPECT_EQ("0", StoredSetting("dev", "Contact.ForceFullSync"));
    EXPECT_EQ("kept", StoredSetting("dev", "Unrelated"));
    EXPECT_EQ(1, m_db.Count("SELECT COUNT(*) FROM DEVICEINFO"));  // a known device: no new record
    // Storing must write the PIM value back in its encoded form and as a single row, although the
    // map handed out above holds the decoded text.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"SQBuAGIAbwB4AA=="}}),
              m_db.Rows("SELECT Value FROM PIMSETTINGS WHERE Name = 'Folder'"));
}

TEST_F(SyncSettingsTest, UnknownTypeAnswersAndLogs) {
    CSyncSettings settings;
    LogCapture logs;
    // No Load is needed for these calls. Each getter has its own answer for an unknown type, false
    // for ShouldSync and true for the other two, and each logs the same message once, which makes
    // three.
    EXPECT_FALSE(settings.ShouldSync(32));
    EXPECT_TRUE(settings.ShouldForceFullSync(0));
    EXPECT_TRUE(settings.NoDeleteInPim(4096));
    EXPECT_EQ(3u,
              logs.Count("Unknown XObjectType. Could not decide if it should be synchronised."));
}

TEST_F(SyncSettingsTest, DatabaseFailureFailsLoad) {
    // The folder "missing" is not created here, so the database cannot be opened at this path.
    CSyncDatabaseMgr::SetDatabasePathOverride(m_db.Folder() + "/missing/none.mdb");
    LogCapture logs;
    {
        // The inner scope destroys the settings while the override still names the missing file.
        CSyncSettings settings;
        EXPECT_FALSE(settings.Load(u"dev"));
        EXPECT_FALSE(settings.Store());
    }
    // The override is set through a static call and does not end with the test body, so it is put
    // back to the fixture's database.
    CSyncDatabaseMgr::SetDatabasePathOverride(m_db.Path());
    EXPECT_TRUE(logs.Contains("Failed to get device id from database."));
}

TEST(SyncSettingsTypeNames, NamesOfMessages) {
    EXPECT_STREQ("XCARD", GetSyncTypeName(1));
    EXPECT_STREQ("XTODO", GetSyncTypeName(2));
    EXPECT_STREQ("XEVENT", GetSyncTypeName(4));
    EXPECT_STREQ("XNOTE", GetSyncTypeName(8));
    EXPECT_STREQ("XMAIL", GetSyncTypeName(16));
    // The type values are single bits, and 3 is XCARD and XTODO together; a combination gets the
    // unknown name, not one of its parts.
    EXPECT_STREQ("UNKNOWN XTYPE", GetSyncTypeName(3));
}

}  // namespace
}  // namespace halyard
