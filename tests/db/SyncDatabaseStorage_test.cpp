/*
 * Checks what the database manager stores for sync anchors, device records and the two kinds of
 * settings, and what it gives back. The tests seed and inspect the tables with plain SQL through
 * m_file and call the manager through m_db, so a write is compared with the actual rows and not
 * just with the manager's own reading of them. Log lines are looked up in m_log, both those that
 * must appear and, for passwords and other secrets, texts that must not. In expected rows,
 * "<NULL>" is how a NULL column shows up.
 */
#include <gtest/gtest.h>

#include "DbTestUtil.h"
#include "db/SyncDatabaseMgr.h"

namespace halyard::testing {
namespace {

using Rows = std::vector<std::vector<std::string>>;

class StorageTest : public DatabaseTest {};

TEST_F(StorageTest, GetSyncAnchorsAddsRowsForNewTypes) {
    // The device has rows for types 4 and 8 but none for 2. The type 2 row of the other device
    // must not be taken for it.
    m_file.Exec(
        "INSERT INTO SYNCINFO VALUES ('dev', 4, 'last-4', 'pc-4'), "
        "('dev', 8, 'last-8', 'pc-8'), ('other', 2, 'x', 'y')");
    CSyncAnchor todo, event;
    // Old contents in the caller's anchor show that a type without a row is reset to empty texts,
    // not left as it was.
    todo.SetLastAnchor(u"stale");
    todo.SetLastPcModificationTimes(u"stale");
    event.SetNextAnchor(u"next");
    CSyncAnchorMap anchors{{2, &todo}, {4, &event}};
    ASSERT_EQ(m_db.GetSyncAnchors(u"dev", anchors), S_OK);
    EXPECT_EQ(event.GetLastAnchor(), u"last-4");
    EXPECT_EQ(event.GetLastPcModificationTime(), u"pc-4");
    // The stored time is loaded as both the last and the current modification time, while the next
    // anchor, which comes from the caller, stays untouched.
    EXPECT_EQ(event.GetPcModificationTime(), u"pc-4");
    EXPECT_EQ(event.GetNextAnchor(), u"next");
    EXPECT_EQ(todo.GetLastAnchor(), u"");
    EXPECT_EQ(todo.GetLastPcModificationTime(), u"");
    EXPECT_EQ(todo.GetPcModificationTime(), u"");
    // The new row for type 2 starts with NULL columns, and type 8, which was not asked for, keeps
    // its values.
    EXPECT_EQ(m_file.Rows("SELECT * FROM SYNCINFO WHERE DID = 'dev' ORDER BY DataType"),
              (Rows{{"dev", "2", "<NULL>", "<NULL>"},
                    {"dev", "4", "last-4", "pc-4"},
                    {"dev", "8", "last-8", "pc-8"}}));
    EXPECT_TRUE(m_log.Has(log::LEVEL_INFO, "GetSyncAnchors(DeviceId = dev"));
    EXPECT_TRUE(m_log.Has(log::LEVEL_DEBUG, "Adding new sync anchors for data type 2, device dev"));
}

TEST_F(StorageTest, SetSyncAnchorsWritesOnlyExistingRows) {
    m_file.Exec("INSERT INTO SYNCINFO VALUES ('dev', 4, 'old', 'old-pc')");
    CSyncAnchor todo, event;
    // The next anchor of this sync is what gets stored as the last anchor, so n4 replaces old in
    // the row.
    event.SetNextAnchor(u"n4");
    event.SetPcModificationTime(u"20240101T000000Z");
    todo.SetNextAnchor(u"n2");
    CSyncAnchorMap anchors{{2, &todo}, {4, &event}};
    ASSERT_EQ(m_db.SetSyncAnchors(u"dev", anchors), S_OK);
    // Type 2 has no row and gets none here, yet the call succeeds. A type must first go through
    // GetSyncAnchors, which adds the row, for its anchors to be kept.
    EXPECT_EQ(m_file.Rows("SELECT * FROM SYNCINFO"),
              (Rows{{"dev", "4", "n4", "20240101T000000Z"}}));
    EXPECT_TRUE(m_log.Has(log::LEVEL_DEBUG,
                          "SetSyncAnchors : Values before update: DataType=(4) with LastSync=old, "
                          "SyncDone=old-pc"));

    // The anchors written are the ones read back.
    CSyncAnchor loaded;
    CSyncAnchorMap one{{4, &loaded}};
    ASSERT_EQ(m_db.GetSyncAnchors(u"dev", one), S_OK);
    EXPECT_EQ(loaded.GetLastAnchor(), u"n4");
    // The anchors are compared with regard to case: n4 matches the stored text, N4 does not and
    // asks for a slow sync.
    EXPECT_FALSE(loaded.NeedsSlowSync(u"n4"));
    EXPECT_TRUE(loaded.NeedsSlowSync(u"N4"));
}

TEST_F(StorageTest, DeviceRecordAddAndRename) {
    bool exists = true;
    ASSERT_EQ(m_db.DeviceIdExists(u"dev", exists), S_OK);
    EXPECT_FALSE(exists);
    ASSERT_EQ(m_db.UpdateDeviceInfo(u"dev", u"", u"none", u"user", u"secret-one"), S_OK);
    ASSERT_EQ(m_db.DeviceIdExists(u"dev", exists), S_OK);
    EXPECT_TRUE(exists);
    // For a device that already has a row, only the name is taken over. The new nonce, user and
    // password are dropped, as the row below shows.
    ASSERT_EQ(m_db.UpdateDeviceInfo(u"dev", u"Phone", u"nonce2", u"other", u"secret-two"), S_OK);
    // The columns run name, user, password, nonce, while UpdateDeviceInfo takes the nonce before
    // the user.
    EXPECT_EQ(m_file.Rows("SELECT * FROM DEVICEINFO"),
              (Rows{{"dev", "Phone", "user", "secret-one", "none"}}));
    Text name, user, pass, nonce;
    ASSERT_EQ(m_db.GetDeviceInfo(u"dev", name, user, pass, nonce), S_OK);
    EXPECT_EQ(name, u"Phone");
    EXPECT_EQ(user, u"user");
    EXPECT_EQ(pass, u"secret-one");
    EXPECT_EQ(nonce, u"none");
    EXPECT_FALSE(m_log.Mentions("secret-one"));
    EXPECT_FALSE(m_log.Mentions("secret-two"));
}

TEST_F(StorageTest, GetDeviceInfoNeedsExactlyOneRow) {
    // The table accepts two rows with the same device ID, which the third case below relies on.
    m_file.Exec(
        "INSERT INTO DEVICEINFO VALUES ('one', 'N', 'U', 'P', 'X'), "
        "('two', 'a', 'b', 'c', 'd'), ('two', 'e', 'f', 'g', 'h')");
    struct Case {
        const char16_t* did;
        HRESULT hr;
        const char16_t* name;
    } cases[] = {{u"one", S_OK, u"N"}, {u"zero", E_FAIL, u"kept"}, {u"two", E_FAIL, u"kept"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(ToUtf8(c.did));
        // Recognisable starting values show that a failed lookup leaves all four outputs alone,
        // for no row as well as for two.
        Text name = u"kept", user = u"kept", pass = u"kept", nonce = u"kept";
        EXPECT_EQ(m_db.GetDeviceInfo(c.did, name, user, pass, nonce), c.hr);
        EXPECT_EQ(name, c.name);
        if (FAILED(c.hr)) {
            EXPECT_EQ(user + pass + nonce, u"keptkeptkept");
            EXPECT_TRUE(m_log.Has(log::LEVEL_DEBUG, "Warning: GetDeviceInfo for " + ToUtf8(c.did) +
                                                        " returned less than 1 record!"));
        }
    }
}

TEST_F(StorageTest, SyncSettingsRoundTripAndKeepRowsNotInTheMap) {
    m_file.Exec(
        "INSERT INTO SYNCSETTINGS VALUES ('dev', 'Keep', 'k'), ('dev', 'Same', '1'), "
        "('dev', 'Change', 'old'), ('other', 'Change', 'theirs')");
    // One entry for each path: an equal value, a changed one, and new keys. "Added" carries a
    // quote, a semicolon and a non-ASCII letter that must survive the SQL, and "added" shows that
    // keys differ by case.
    const CSettingsMap settings{
        {u"Same", u"1"}, {u"Change", u"new"}, {u"Added", u"a'b; \u00e4"}, {u"added", u"case"}};
    ASSERT_EQ(m_db.SetSyncSettings(u"dev", settings), S_OK);
    // Sorting by rowid shows that the changed row stayed in its place and the new ones were
    // appended.
    EXPECT_EQ(m_file.Rows("SELECT Name, Value FROM SYNCSETTINGS WHERE DID = 'dev' ORDER BY rowid"),
              (Rows{{"Keep", "k"},
                    {"Same", "1"},
                    {"Change", "new"},
                    {"Added", "a'b; \xc3\xa4"},
                    {"added", "case"}}));
    EXPECT_TRUE(m_log.Has(log::LEVEL_DEBUG,
                          "Key 'Keep' exists in database but not in settings. Leave as is"));
    // The leftover entry must be gone after the call, because the map is replaced and not merged.
    CSettingsMap read{{u"stale", u"x"}};
    ASSERT_EQ(m_db.GetSyncSettings(u"dev", read), S_OK);
    CSettingsMap expected = settings;
    expected[u"Keep"] = u"k";
    EXPECT_EQ(read, expected);

    // Equal values write nothing: a failing row write would show.
    SetADOFaultHookForTests([](CADOOperation operation, std::string_view) {
        return operation == CADOOperation::WriteRow;
    });
    EXPECT_EQ(m_db.SetSyncSettings(u"dev", settings), S_OK);
    EXPECT_EQ(m_db.SetSyncSettings(u"dev", {{u"Same", u"2"}}), E_FAIL);
    EXPECT_TRUE(m_log.Has(log::LEVEL_DEBUG, "Failed to write setting Same = 2"));
}

TEST_F(StorageTest, PimSettingsAreStoredAsBase64OfUtf16) {
    ASSERT_EQ(m_db.SetPimSettings(u"dev", {{u"Folder", u"abc"}, {u"Empty", u""}}), S_OK);
    // "abc" is 61 00 62 00 63 00 in little-endian UTF-16, which encodes to YQBiAGMA. An empty
    // value is stored as NULL and read back as an empty text.
    EXPECT_EQ(m_file.Rows("SELECT Name, Value FROM PIMSETTINGS ORDER BY Name"),
              (Rows{{"Empty", "<NULL>"}, {"Folder", "YQBiAGMA"}}));
    // Rows not written by SetPimSettings: YWJj holds the three bytes 61 62 63, of which the first
    // two form the unit 0x6261. The other text contains a character outside the base64 alphabet
    // and is handed back unchanged.
    m_file.Exec(
        "INSERT INTO PIMSETTINGS VALUES ('dev', 'Odd', 'YWJj'), "
        "('dev', 'Plain', 'not base64!')");
    CSettingsMap read;
    ASSERT_EQ(m_db.GetPimSettings(u"dev", read), S_OK);
    EXPECT_EQ(read, (CSettingsMap{{u"Empty", u""},
                                  {u"Folder", u"abc"},
                                  {u"Odd", u"\u6261"},  // "abc": the odd last byte is lost
                                  {u"Plain", u"not base64!"}}));
    EXPECT_TRUE(m_log.Has(log::LEVEL_DEBUG, "Failed to decode. Use value 'not base64!'"));
    // The emoji takes two UTF-16 units, so the round trip also covers surrogate pairs.
    const Text wide =
        u"\u00e4\u6f22\U0001F600 and a long text that needs more than one line of "
        u"base64 output to hold all of its bytes";
    ASSERT_EQ(m_db.SetPimSettings(u"dev", {{u"Wide", wide}}), S_OK);
    ASSERT_EQ(m_db.GetPimSettings(u"dev", read), S_OK);
    EXPECT_EQ(read[u"Wide"], wide);
}

// The value of a setting whose key names a password, secret, PIN or token never reaches the log,
// neither in clear nor base64-encoded as the PIM settings are stored: only the key and the
// value's length. Other settings are logged as they are.
TEST_F(StorageTest, SecretSettingValuesAreNeverLogged) {
    const CSettingsMap pim{
        {u"ServerPassword", u"hunter2-xyz"}, {u"SimPIN", u"4711"}, {u"Folder", u"Work"}};
    ASSERT_EQ(m_db.SetPimSettings(u"dev", pim), S_OK);
    // The second write changes an existing row, so the old and the new password both pass through
    // the code that compares and logs values.
    ASSERT_EQ(m_db.SetPimSettings(u"dev", {{u"ServerPassword", u"hunter3-abc"}}), S_OK);
    ASSERT_EQ(m_db.SetSyncSettings(u"dev", {{u"AuthToken", u"tok-5150"}}), S_OK);
    CSettingsMap read;
    ASSERT_EQ(m_db.GetPimSettings(u"dev", read), S_OK);
    EXPECT_EQ(read[u"ServerPassword"], u"hunter3-abc");
    ASSERT_EQ(m_db.GetSyncSettings(u"dev", read), S_OK);
    EXPECT_EQ(read[u"AuthToken"], u"tok-5150");

    std::vector<std::string> hidden = {"hunter2-xyz", "hunter3-abc", "4711", "tok-5150"};
    // The stored texts are read from the table so that the search below also covers the encoded
    // forms.
    for (const std::string& stored :
         {m_file.Rows("SELECT Value FROM PIMSETTINGS WHERE Name = 'ServerPassword'")[0][0],
          m_file.Rows("SELECT Value FROM PIMSETTINGS WHERE Name = 'SimPIN'")[0][0]}) {
        hidden.push_back(stored);  // the base64 forms
    }
    for (const std::string& secret : hidden) {
        EXPECT_FALSE(m_log.Mentions(secret)) << secret << "\n" << m_log.Dump();
    }
    // The length belongs to the text being logged: "4711" is four UTF-16 units, so 8 bytes, which
    // make 12 base64 characters, while the decoded password counts its own 11.
    for (const char* line :
         {"ServerPassword = (secret, 11 characters)", "Decoded to value '(secret, 11 characters)'",
          "Adding key 'SimPIN' with value '(secret, 12 characters)'",
          "AuthToken = (secret, 8 characters)", "Folder = Work"}) {
        EXPECT_TRUE(m_log.Has(log::LEVEL_DEBUG, line)) << line;
    }
}

TEST_F(StorageTest, SettingsNeedADeviceId) {
    CSettingsMap map{{u"stale", u"x"}};
    // An empty device ID is refused, but the caller's map is emptied all the same, so no old
    // settings are mistaken for a result.
    EXPECT_EQ(m_db.GetPimSettings(u"", map), E_FAIL);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(m_db.GetSyncSettings(u"", map), E_FAIL);
    EXPECT_EQ(m_db.SetPimSettings(u"", {{u"a", u"b"}}), E_FAIL);
    EXPECT_EQ(m_db.SetSyncSettings(u"", {{u"a", u"b"}}), E_FAIL);
    EXPECT_TRUE(m_log.Has(log::LEVEL_DEBUG, "GetPimSettings: Empty DeviceId."));
    EXPECT_TRUE(m_log.Has(log::LEVEL_DEBUG, "SetPimSettings: Empty DeviceId."));
    EXPECT_TRUE(m_log.Has(log::LEVEL_DEBUG, "SetSyncSettings: Empty DeviceId."));
    EXPECT_EQ(m_file.Count("SELECT COUNT(*) FROM PIMSETTINGS") +
                  m_file.Count("SELECT COUNT(*) FROM SYNCSETTINGS"),
              0);
}

}  // namespace
}  // namespace halyard::testing
