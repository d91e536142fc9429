// halyardctl device, mappings, anchors, register and unregister, run as the program itself on a
// database of a temporary home.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "db/SyncDatabaseMgr.h"
#include "support/TempEnvironment.h"
#include "support/TestDatabase.h"
#include "tools/ToolTestUtil.h"

namespace halyard::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built halyardctl as a separate process and checks its exit code, its printed text and
// the rows it left behind. A test starts on a new database that SetUp creates with `db init`; Db
// adds that file's --db option and hands over to Ctl, which runs a shell command line. Argument
// strings are therefore shell text and carry their own quoting. Rows reads the file through
// sqlite3 directly, so what the tool claims is checked against what it stored. The tests expect 1
// when the device or database is at fault and 2 when the command line is.
class ToolCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_db = m_env.Root() + "/map.mdb";
        // A failed ASSERT here also keeps the test body from running, so no test goes on without
        // its database.
        ASSERT_EQ(Ctl("db init " + Quote(m_db)).exitCode, 0);
    }

    // The args are appended unquoted, so the shell splits them into words. Output is captured in
    // files in the temporary root that the next call overwrites; the result holds its own copy.
    ProgramResult Ctl(const std::string& args) {
        return RunCommand(Quote(BuildDir() + "/halyardctl") + " " + args, m_env.Root());
    }
    // halyardctl on the test's database.
    ProgramResult Db(const std::string& args) { return Ctl("--db " + Quote(m_db) + " " + args); }

    // The rows of a query as "a|b" lines; NULL reads as "".
    std::string Rows(const std::string& sql) {
        sqlite3* db = nullptr;
        // Read-only and without the create flag: a query cannot change what the test examines, and
        // a missing file fails here instead of appearing as an empty database.
        EXPECT_EQ(sqlite3_open_v2(m_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        std::string text;
        // After a failed prepare the statement is still null; the loop is then skipped and the
        // caller gets "" along with the reported failure.
        while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                // SQLite converts numbers to text here, so a count of zero reads "0". The pointer
                // lasts only until the next step or finalize, hence the copy into the string.
                const unsigned char* value = sqlite3_column_text(statement, i);
                text +=
                    (i ? "|" : "") + std::string(value ? reinterpret_cast<const char*>(value) : "");
            }
            // The newline ends a row rather than separating rows: no row gives "", while one row
            // with a single NULL gives "\n".
            text += "\n";
        }
        // The statement goes first, since sqlite3_close refuses a connection that still has one
        // open. Finalizing a null statement does nothing.
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return text;
    }

    TempEnvironment m_env;
    std::string m_db;
};

TEST_F(ToolCommandsTest, AddSetShowListAndRemoveADevice) {
    ProgramResult r = Db("device add phone1 --name 'My Phone'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The column really is spelled `nounce`, and a newly added device holds the text "none" in it.
    EXPECT_EQ(Rows("SELECT DID, DeviceName, nounce FROM DEVICEINFO"), "phone1|My Phone|none\n");
    EXPECT_EQ(Db("device add phone1").exitCode, 1);  // already there

    r =
        Db("device set phone1 SyncContacts=1 SyncCalendar=1 ConflictRes=4 CalSyncPrior=+7 "
           "ToDoSyncPending='any text'");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Rows("SELECT Name, Value FROM SYNCSETTINGS WHERE DID = 'phone1' ORDER BY Name"),
              "CalSyncPrior|7\nConflictRes|4\nSyncCalendar|1\nSyncContacts|1\n"
              "ToDoSyncPending|any text\n");
    ASSERT_EQ(Db("device set phone1 --pim Folder=Work").exitCode, 0);
    // PIM settings are stored encoded, as the engine keeps them.
    CSyncDatabaseMgr::SetDatabasePathOverride(m_db);
    {
        // The block destroys this manager before the override is reset and before the next
        // halyardctl process opens the same file.
        CSyncDatabaseMgr db;
        CSettingsMap pim;
        ASSERT_EQ(db.GetPimSettings(u"phone1", pim), S_OK);
        EXPECT_EQ(pim, (CSettingsMap{{u"Folder", u"Work"}}));
    }
    // The override belongs to the class, not to one object, so later tests in this process would
    // otherwise inherit this test's path. halyardctl runs in its own process and gets its path
    // through --db.
    CSyncDatabaseMgr::SetDatabasePathOverride("");

    r = Db("device show phone1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("name:      My Phone"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ConflictRes                  4"), std::string::npos) << r.out;
    // CalSyncAfter was not set above, so the tool shows the default it falls back to and marks it
    // as such.
    EXPECT_NE(r.out.find("CalSyncAfter                 (default 90)"), std::string::npos);
    EXPECT_NE(r.out.find("Folder  Work"), std::string::npos) << r.out;

    ASSERT_EQ(Db("device add phone2").exitCode, 0);
    r = Db("device list");
    // The whole text is compared, padding included. phone1 lists XCARD and XEVENT because
    // SyncContacts and SyncCalendar are 1; phone2 has neither a name nor settings and shows
    // dashes.
    EXPECT_EQ(r.out,
              "DID     NAME      SYNCHRONISED\n"
              "phone1  My Phone  XCARD,XEVENT\n"
              "phone2  -         -\n");

    // g1 joins phone1's d1 to p1 under the plain PIM key, g9 has a PIM row only, and g2 joins
    // phone2's x1 to p2. Removing phone1 must take the first two groups and leave the third.
    TestDatabase::ExecOn(m_db,
                         "INSERT INTO SYNCINFO VALUES ('phone1', 1, 'a1', '20260101T000000Z');"
                         "INSERT INTO SERVERDATARECORD VALUES ('g1', 200, NULL);"
                         "INSERT INTO PIMDATARECORD (DID, DataType, LUID, ItemGUID, Status) "
                         "VALUES ('phone1', 1, 'd1', 'g1', 200), ('PIM', 1, 'p1', 'g1', 1),"
                         "('phone2', 1, 'x1', 'g2', 200),"
                         // The PIM's rows under each device's own PIM key: phone1's goes, also
                         // when it pairs with nothing any more; phone2's stays.
                         "('PIM' || char(31) || 'phone1', 1, 'p9', 'g9', 200),"
                         "('PIM' || char(31) || 'phone2', 1, 'p2', 'g2', 200);");
    r = Db("device remove phone1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Rows("SELECT DID FROM DEVICEINFO"), "phone2\n");
    // p1 is gone too, as its only partner was d1. The PIM row sorts first because 'P' is below 'p'
    // in byte order. The escape \x1f ends before the 'p' of phone2, which is no hex digit; a
    // device name starting with a to f would be swallowed by it.
    EXPECT_EQ(Rows("SELECT DID, LUID FROM PIMDATARECORD ORDER BY DID"),
              "PIM\x1fphone2|p2\nphone2|x1\n");
    // phone2 has no anchors and no settings, and g1 was the only server record, so these four
    // tables must end up empty.
    EXPECT_EQ(
        Rows("SELECT COUNT(*) FROM SERVERDATARECORD") + Rows("SELECT COUNT(*) FROM SYNCINFO") +
            Rows("SELECT COUNT(*) FROM SYNCSETTINGS") + Rows("SELECT COUNT(*) FROM PIMSETTINGS"),
        "0\n0\n0\n0\n");
    // A second removal fails instead of passing quietly, which shows that the first one took the
    // account record itself.
    EXPECT_EQ(Db("device remove phone1").exitCode, 1);
    EXPECT_EQ(Db("device show phone1").exitCode, 1);
}

// A path that holds a separator of the connection string names its own file, never a shorter
// one: removing from "a;b.mdb" leaves the database "a" alone.
TEST_F(ToolCommandsTest, APathWithASemicolonIsThatFile) {
    const std::string shorter = m_env.Root() + "/a";
    // Besides the semicolon the name holds a space and single quotes, so it also has to survive
    // the shell: Quote writes each inner quote as '\''.
    const std::string whole = m_env.Root() + "/a;b 'c'.mdb";
    ASSERT_EQ(Ctl("db init " + Quote(shorter)).exitCode, 0);
    ASSERT_EQ(Ctl("db init " + Quote(whole)).exitCode, 0);
    // One differently named device per file shows which file a command really opened.
    ASSERT_EQ(Ctl("--db " + Quote(shorter) + " device add other").exitCode, 0);
    ASSERT_EQ(Ctl("--db " + Quote(whole) + " device add mine").exitCode, 0);
    ProgramResult r = Ctl("--db " + Quote(whole) + " device list");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("mine"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("other"), std::string::npos) << r.out;
    // If the path were cut at the semicolon, this would find "other" in the shorter file and exit
    // with 0.
    EXPECT_EQ(Ctl("--db " + Quote(whole) + " device remove other").exitCode, 1);
    EXPECT_NE(Ctl("--db " + Quote(shorter) + " device list").out.find("other"), std::string::npos);
    r = Ctl("--db " + Quote(whole) + " device remove mine");
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(ToolCommandsTest, SetRefusesUnknownKeysAndMalformedValuesBeforeWriting) {
    // The device has to exist, so that the refusals below come from the assignments and not from
    // an unknown DID.
    ASSERT_EQ(Db("device add phone1").exitCode, 0);
    // The numbers lie just outside their ranges, such as 5 for 0..4 and -1 for 0..2. 99999999999
    // does not fit 32 bits and must still be reported as out of range, not wrapped into some other
    // number.
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {
        {"Bogus=1", "unknown sync setting 'Bogus'"},
        {"synccontacts=1", "unknown sync setting 'synccontacts'"},  // case matters
        {"SyncContacts=true", "'true' is not a boolean"},
        {"SyncContacts=", "'' is not a boolean"},
        {"ConflictRes=5", "out of range (integer 0..4)"},
        {"FullSyncType=-1", "out of range (integer 0..2)"},
        {"CalSyncPrior=12ab", "'12ab' is not a decimal integer"},
        {"CalSyncAfter=99999999999", "is out of range (integer 0..36500)"},
        {"SyncContacts", "is not of the form KEY=VALUE"},
        {"=1", "is not of the form KEY=VALUE"},
        // One bad assignment stops the good ones too.
        {"SyncContacts=1 SyncTodo=2", "SyncTodo: '2' is not a boolean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ProgramResult r = Db(std::string("device set phone1 ") + c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    }
    // Checked once after the loop, which is enough because a row from any case would remain. The
    // last case matters most: its SyncContacts=1 is valid and comes before the bad SyncTodo=2, so
    // writing one by one would leave a row.
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM SYNCSETTINGS"), "0\n");
    // Settings of a device without an account record would never be read: refused.
    const ProgramResult unknown = Db("device set nobody SyncContacts=1");
    // The assignment itself is well formed, so this is 1 for a missing device, not 2 for a bad
    // argument.
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.err.find("unknown device 'nobody'"), std::string::npos);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM SYNCSETTINGS"), "0\n");
}

// A DID, name or setting that is not UTF-8 is refused with exit code 2 before the database is
// touched: stored as text it would become "x\uFFFD", which "x\xfe" would then name too.
TEST_F(ToolCommandsTest, TextsThatAreNotUtf8AreRefused) {
    ASSERT_EQ(Db("device add ok").exitCode, 0);
    // A snapshot of both tables with their columns in full; comparing it after the loop catches an
    // added row as well as a changed name or setting.
    const std::string before = Rows("SELECT * FROM DEVICEINFO") + Rows("SELECT * FROM PIMSETTINGS");
    // The args hold raw bytes, while the messages expect them spelled out as \xff and the like,
    // hence the double backslashes. The cases cover a byte that UTF-8 never uses, a lead byte
    // without its continuation (\xc3 before a parenthesis), and an encoded surrogate
    // (\xed\xa0\x80), which has the shape of UTF-8 but is not allowed in it.
    const struct {
        std::string args;
        std::string message;
    } cases[] = {
        {"device add 'x\xff'", "device add: the DID 'x\\xff' is not UTF-8 text"},
        {"device add 'bad\xc3('", "the DID 'bad\\xc3(' is not UTF-8 text"},
        {"device add 'sur\xed\xa0\x80'", "the DID 'sur\\xed\\xa0\\x80' is not UTF-8 text"},
        {"device add fine --name 'N\xfe'", "the NAME 'N\\xfe' is not UTF-8 text"},
        {"device show 'x\xfe'", "device show: the DID 'x\\xfe' is not UTF-8 text"},
        {"device remove 'x\xfe'", "device remove: the DID 'x\\xfe' is not UTF-8 text"},
        {"device set 'x\xfe' SyncContacts=1", "device set: the DID 'x\\xfe' is not UTF-8 text"},
        {"device set ok --pim 'K\xff=1'", "the setting key 'K\\xff' is not UTF-8 text"},
        // The value may be a secret: only its key is named.
        {"device set ok --pim 'ServerPassword=s\xff'",
         "the value of ServerPassword is not UTF-8 text"},
        {"mappings 'x\xff'", "mappings: the DID 'x\\xff' is not UTF-8 text"},
        {"anchors 'x\xff'", "anchors: the DID 'x\\xff' is not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const ProgramResult r = Db(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // These are the raw bytes of the ServerPassword value above; the error output must not
        // repeat them.
        EXPECT_EQ(r.err.find("s\xff"), std::string::npos) << r.err;
    }
    EXPECT_EQ(Rows("SELECT * FROM DEVICEINFO") + Rows("SELECT * FROM PIMSETTINGS"), before);
    // Well-formed text outside ASCII is a DID like any other.
    ASSERT_EQ(Db("device add 'J\xc3\xb6rg \xe2\x82\xac'").exitCode, 0);
    // The removal has to find the DID under the same bytes that were added, here with a two-byte
    // character, a space and a three-byte character.
    EXPECT_EQ(Db("device remove 'J\xc3\xb6rg \xe2\x82\xac'").exitCode, 0);
}

// A PIM password set with --pim is never shown by the tool, neither in clear nor in the base64
// form it is stored in: only its key and length. Other values are shown as they are.
TEST_F(ToolCommandsTest, SecretSettingsAreNeverShown) {
    ASSERT_EQ(Db("device add phone1").exitCode, 0);
    const ProgramResult set =
        Db("device set phone1 --pim ServerPassword=hunter2-xyz SimPIN=4711 Folder=Work");
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_NE(set.out.find("PIM setting ServerPassword = (secret, 11 characters)"),
              std::string::npos)
        << set.out;
    EXPECT_NE(set.out.find("PIM setting Folder = Work"), std::string::npos) << set.out;
    const ProgramResult show = Db("device show phone1");
    ASSERT_EQ(show.exitCode, 0) << show.err;
    // Names are padded to the longest one, ServerPassword with 14 characters, plus two spaces.
    // SimPIN has 6 and is therefore followed by ten.
    EXPECT_NE(show.out.find("SimPIN          (secret, 4 characters)"), std::string::npos)
        << show.out;
    EXPECT_NE(show.out.find("Folder          Work"), std::string::npos) << show.out;
    const std::string encoded = Rows("SELECT Value FROM PIMSETTINGS WHERE Name = 'ServerPassword'");
    // Fixing the stored form first gives the search below its meaning: an empty or different row
    // would be absent from the output without proving anything.
    ASSERT_EQ(encoded, "aAB1AG4AdABlAHIAMgAtAHgAeQB6AA==\n");
    // Rows ends its line with a newline; it is cut off so that the encoded value is also found
    // when other text follows it.
    for (const std::string& secret :
         {std::string("hunter2-xyz"), std::string("4711"), encoded.substr(0, encoded.size() - 1)}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ((set.out + set.err + show.out + show.err).find(secret), std::string::npos);
    }
}

TEST_F(ToolCommandsTest, MappingsAndAnchorsAsTables) {
    // The DEVICEINFO row is needed because both commands refuse a DID without one. By GUID, g1
    // pairs d1 with p1, g2 pairs e1 with pe1, and g3 has only the device's side, so its PIM
    // columns show dashes.
    TestDatabase::ExecOn(m_db,
                         "INSERT INTO DEVICEINFO (DID) VALUES ('phone1');"
                         "INSERT INTO SYNCINFO VALUES ('phone1', 1, '7', '20260101T000000Z'),"
                         "('phone1', 2, NULL, NULL);"
                         "INSERT INTO PIMDATARECORD (DID, DataType, LUID, ItemGUID, Status) "
                         "VALUES ('phone1', 1, 'd1', 'g1', 200), ('PIM', 1, 'p1', 'g1', 1),"
                         // A PIM row under the device's own PIM key shows the PIM's name.
                         "('phone1', 4, 'e1', 'g2', 200), ('PIM' || char(31) || 'phone1', 4, "
                         "'pe1', 'g2', 200),"
                         "('phone1', 1, 'd2', 'g3', 805);");
    ProgramResult r = Db("mappings phone1");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // One line per pair, sorted by the device's LUID.
    EXPECT_EQ(r.out,
              "TYPE    DEVICE LUID  PIM LUID  DEVICE STATUS  PIM STATUS  PIM  GUID\n"
              "XCARD   d1           p1        200            1           PIM  g1\n"
              "XCARD   d2           -         805            -           -    g3\n"
              "XEVENT  e1           pe1       200            200         PIM  g2\n"
              "3 mapping(s)\n");
    // The type name is accepted in lower case, unlike the setting keys of `device set`.
    r = Db("mappings phone1 --type xevent");
    EXPECT_EQ(r.out,
              "TYPE    DEVICE LUID  PIM LUID  DEVICE STATUS  PIM STATUS  PIM  GUID\n"
              "XEVENT  e1           pe1       200            200         PIM  g2\n"
              "1 mapping(s)\n");
    EXPECT_NE(Db("mappings --help").out.find("805       removed from the device by the engine"),
              std::string::npos);
    // An unknown device is a mistake, not an empty table.
    for (const char* args : {"mappings nobody", "anchors nobody"}) {
        SCOPED_TRACE(args);
        r = Db(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("unknown device 'nobody'"), std::string::npos) << r.err;
    }
    r = Db("anchors phone1");
    // The second SYNCINFO row has NULL anchors: it is still listed, with dashes, because the
    // device has a record for that type.
    EXPECT_EQ(r.out,
              "TYPE   LAST ANCHOR  PC ANCHOR\n"
              "XCARD  7            20260101T000000Z\n"
              "XTODO  -            -\n");
}

TEST_F(ToolCommandsTest, UsageErrorsHelpAndAMissingDatabase) {
    // phone1 is never added in this test, so a 2 for `device set phone1` or `--type FOO` also
    // shows that the command line is judged before the device is looked up.
    struct Case {
        const char* args;
        int exitCode;
    } cases[] = {
        {"device", 2},
        {"device frob", 2},
        {"device add", 2},
        {"device add a b", 2},
        {"device show", 2},
        {"device set phone1", 2},
        {"device set phone1 --bogus X=1", 2},
        {"device list extra", 2},
        {"mappings", 2},
        {"mappings phone1 --type FOO", 2},
        {"anchors", 2},
        {"register now", 2},
        {"--help", 0},
        {"device --help", 0},
        {"device set --help", 0},
        {"mappings --help", 0},
        {"anchors -h", 0},
        {"register --help", 0},
        {"db --help", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ProgramResult r = Db(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // Requested help belongs on standard output and the usage after a mistake on standard
        // error, so the exit code decides which stream is searched.
        EXPECT_NE((c.exitCode == 0 ? r.out : r.err).find("usage:"), std::string::npos);
    }
    // Ctl is used because Db would put a complete --db option in front; here the option comes last
    // and has no value.
    EXPECT_EQ(Ctl("--db").exitCode, 2);
    // An empty PATH is refused, not taken for the engine's own database of the temporary home.
    for (const char* args : {"--db '' device add x", "--db= device add x"}) {
        SCOPED_TRACE(args);
        const ProgramResult r = Ctl(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("--db needs a PATH"), std::string::npos) << r.err;
    }
    const std::string missing = m_env.Root() + "/none.mdb";
    for (const char* args : {"device list", "device add x", "mappings x", "anchors x"}) {
        SCOPED_TRACE(args);
        const ProgramResult r = Ctl("--db " + Quote(missing) + " " + args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("no mapping database at " + missing), std::string::npos) << r.err;
    }
    // `device add` is among the commands above: even one that writes must not create the file, as
    // a plain SQLite open would.
    EXPECT_FALSE(fs::exists(missing));
}

// A file that is not the mapping database is named with what to do, not with the access layer's
// record.
TEST_F(ToolCommandsTest, DatabaseFaultsSayWhatToDo) {
    const std::string text = m_env.Root() + "/notes.mdb";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the tool opens the file.
    std::ofstream(text) << "this is not a database, but long enough to have a header.......\n";
    const std::string partial = m_env.Root() + "/partial.mdb";
    sqlite3* partialDb = nullptr;
    ASSERT_EQ(sqlite3_open(partial.c_str(), &partialDb), SQLITE_OK);
    // One table makes this a genuine SQLite file that opens without error, so the fault shows only
    // when a further table is missed.
    ASSERT_EQ(
        sqlite3_exec(partialDb, "CREATE TABLE SYNCINFO (DID TEXT);", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(partialDb);
    struct Case {
        std::string file;
        std::string message;
    } cases[] = {
        {text, text + " is not a Halyard mapping database (run `halyardctl db init`)"},
        {partial, partial + " has no table SERVERDATARECORD: run `halyardctl db check`"},
    };
    for (const Case& c : cases) {
        // No device x exists in either file; the message must name the database fault and not an
        // unknown device.
        for (const char* args : {"device list", "device show x", "mappings x", "anchors x"}) {
            SCOPED_TRACE(c.file + " " + args);
            const ProgramResult r = Ctl("--db " + Quote(c.file) + " " + args);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("CADODataBase"), std::string::npos) << r.err;
        }
    }
}

TEST_F(ToolCommandsTest, RegisterAndUnregisterRunTheServerBesideTheTool) {
    const fs::path activation =
        fs::path(m_env.DataHome()) / "dbus-1/services/Norvane.Tidewell.Halyard.service";
    ProgramResult r = Ctl("register");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "registered: " + BuildDir() + "/halyard\n");
    // The activation entry carries the registry and data folder of the temporary home, so a server
    // started by the bus works on the same places as this test and not on the user's own.
    EXPECT_NE(ReadFile(activation)
                  .find("Exec=" + BuildDir() + "/halyard --registry " + m_env.RegistryFile() +
                        " --data-home " + m_env.DataHome() + "\n"),
              std::string::npos)
        << ReadFile(activation);
    EXPECT_NE(ReadFile(m_env.RegistryFile()).find("Halyard.SyncEngine.NRVN"), std::string::npos);
    r = Ctl("unregister");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(activation));
}

}  // namespace
}  // namespace halyard::testing
