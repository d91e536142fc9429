/*
 * Tests the ADO-style connection and recordset classes against a real SQLite file that the fixture
 * supplies fresh for each test. A test usually writes through m_db or a recordset opened on it,
 * then checks the stored rows through m_file, or works the other way round. Failures show up as a
 * false return with a recorded error text, or as a thrown CADOError from transaction calls and
 * from a recordset that is not open. The fault hook belongs to no object, so whatever a test
 * installs stays active until it is cleared.
 */
#include "db/ADODataBase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "DbTestUtil.h"

namespace halyard::testing {
namespace {

class ADODataBaseTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_db.Open(Connection(m_file.Path()))); }
    // An empty hook ends fault injection. TearDown also runs when an ASSERT leaves the test body
    // early, so a fault cannot leak into the next test.
    void TearDown() override { SetADOFaultHookForTests({}); }
    static std::string Connection(const std::string& path) {
        return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + path;
    }

    // Members are destroyed in reverse order, so m_db goes before the file helper it is connected
    // to. Keep this order.
    TestDatabase m_file;
    CADODataBase m_db;
};

// Key names ignore case and blanks around key and value are dropped, while the inner blank of "b
// c.mdb" stays. Quotes of either kind are removed and protect a semicolon inside them. Without a
// Data Source key the result is empty.
TEST(ADODataSource, ConnectionStringForms) {
    struct Case {
        const char* connection;
        const char* source;
    } cases[] = {
        {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/a/b.mdb", "/a/b.mdb"},
        {"data source = /a/b c.mdb ; Mode=Share", "/a/b c.mdb"},
        {"Data Source=\"/a/semi;colon.mdb\";Provider=x", "/a/semi;colon.mdb"},
        {"Data Source='/q.mdb'", "/q.mdb"},
        {"Provider=Microsoft.Jet.OLEDB.4.0", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection);
        EXPECT_EQ(CADODataBase::DataSourceOf(c.connection), c.source);
    }
}

TEST(ADODataOpen, FailureRecordsTheConnectionString) {
    TestDatabase file;
    const std::string garbage = file.Folder() + "/garbage.mdb";
    std::ofstream(garbage) << "this is not a database file, only some text that is long enough";
    // Two different failures: no file at all, and a file that is not a database. SQLite reads a
    // file lazily, so the second is noticed in Open only if Open already makes SQLite read it.
    for (const std::string& path : {file.Folder() + "/missing.mdb", garbage}) {
        SCOPED_TRACE(path);
        CADODataBase db;
        const std::string connection = "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + path;
        EXPECT_FALSE(db.Open(connection));
        EXPECT_FALSE(db.IsOpen());
        EXPECT_EQ(db.GetLastError(), E_FAIL);
        // rfind with position 0 can match only at the start, so this is a prefix test. 80004005 is
        // E_FAIL in hexadecimal.
        EXPECT_EQ(db.GetLastErrorString().rfind("Connection String = " + connection +
                                                    "\n"
                                                    "CADODataBase Error\n\tCode = 80004005\n",
                                                0),
                  0u)
            << db.GetLastErrorString();
        EXPECT_NE(db.GetLastErrorString().find("\tSource = SQLite\n\tDescription = "),
                  std::string::npos);
    }
    // The layer never creates a missing file.
    EXPECT_FALSE(std::ifstream(file.Folder() + "/missing.mdb").good());
}

TEST_F(ADODataBaseTest, EmptyTextIsStoredAsNullAndReadsBackEmpty) {
    CADORecordset rs(&m_db);
    // No row matches yet; the recordset is opened to have the table's columns for AddNew.
    ASSERT_TRUE(rs.Open("SELECT * FROM SYNCSETTINGS WHERE DID IS ?1", {u"dev"}));
    ASSERT_TRUE(rs.AddNew());
    ASSERT_TRUE(rs.SetFieldValue("DID", Text(u"dev")));
    ASSERT_TRUE(rs.SetFieldValue("Name", Text(u"")));
    ASSERT_TRUE(rs.SetFieldEmpty("Value"));
    ASSERT_TRUE(rs.Update());
    EXPECT_EQ(
        m_file.Count("SELECT COUNT(*) FROM SYNCSETTINGS WHERE Name IS NULL AND Value IS NULL"), 1);

    ASSERT_TRUE(rs.Open("SELECT * FROM SYNCSETTINGS WHERE DID IS ?1", {u"dev"}));
    // The starting value is not empty, so the check below proves that reading a NULL clears the
    // output.
    Text name = u"x";
    EXPECT_TRUE(rs.GetFieldValue("Name", name));
    EXPECT_EQ(name, u"");
    // An empty text parameter binds NULL, so "IS ?" finds the row.
    ASSERT_TRUE(rs.Open("SELECT * FROM SYNCSETTINGS WHERE Name IS ?1", {Text()}));
    EXPECT_EQ(rs.GetRecordCount(), 1);
}

TEST_F(ADODataBaseTest, NullIntegerReadsAsZero) {
    m_file.Exec("INSERT INTO SYNCINFO (DID) VALUES ('dev')");
    CADORecordset rs(&m_db);
    ASSERT_TRUE(rs.Open("SELECT * FROM SYNCINFO"));
    // 77 must be overwritten: a NULL counts as a successful read of 0, not as a failure that
    // leaves the output alone.
    int32_t type = 77;
    EXPECT_TRUE(rs.GetFieldValue("DataType", type));
    EXPECT_EQ(type, 0);
}

TEST_F(ADODataBaseTest, FieldTextConversions) {
    CADORecordset rs(&m_db);
    // One computed column for each SQLite storage type, so the conversions are tested without a
    // table's column types taking part. The blob, like NULL, reads as empty text and still reports
    // success.
    ASSERT_TRUE(rs.Open("SELECT -42 AS i, 7 AS p, 0.5 AS r, 'Text' AS t, NULL AS n, x'00ff' AS b"));
    struct Case {
        const char* column;
        const char16_t* text;
    } cases[] = {{"i", u"-42"}, {"p", u"7"}, {"r", u"0.5"}, {"t", u"Text"}, {"n", u""}, {"b", u""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        Text value = u"unchanged";
        EXPECT_TRUE(rs.GetFieldValue(c.column, value));
        EXPECT_EQ(value, c.text);
    }
    int32_t number = 0;
    EXPECT_TRUE(rs.GetFieldValue("I", number));  // column names ignore case
    EXPECT_EQ(number, -42);
    // 'Text' holds no number, so this read fails, whereas a NULL would give 0 and true.
    EXPECT_FALSE(rs.GetFieldValue("t", number));
    Text missing;
    EXPECT_FALSE(rs.GetFieldValue("nosuchcolumn", missing));
    // An unknown column is also recorded as an error, headed by the query that the recordset was
    // opened with.
    EXPECT_EQ(rs.GetLastErrorString().rfind("Query = SELECT -42", 0), 0u);
}

TEST_F(ADODataBaseTest, RecordCountLeavesTheCursorOnTheFirstRow) {
    m_file.Exec(
        "INSERT INTO SYNCSETTINGS VALUES ('d', 'a', '1'), ('d', 'b', '2'), ('d', 'c', '3')");
    CADORecordset rs(&m_db);
    ASSERT_TRUE(rs.Open("SELECT * FROM SYNCSETTINGS WHERE DID IS ?1 ORDER BY Name", {u"d"}));
    rs.MoveNext();
    rs.MoveNext();
    // Two moves have put the cursor on row c. Counting puts it back on row a, so asking for the
    // count inside a read loop would start the loop again.
    EXPECT_EQ(rs.GetRecordCount(), 3);
    Text name;
    ASSERT_TRUE(rs.GetFieldValue("Name", name));
    EXPECT_EQ(name, u"a");

    ASSERT_TRUE(rs.Open("SELECT * FROM SYNCSETTINGS WHERE DID IS ?1", {u"none"}));
    EXPECT_EQ(rs.GetRecordCount(), 0);
    EXPECT_TRUE(rs.IsEOF());
}

TEST_F(ADODataBaseTest, FailingUpdateAfterAddNewLeavesNoRow) {
    CADORecordset rs(&m_db);
    ASSERT_TRUE(rs.Open("SELECT * FROM PIMDATARECORD"));
    ASSERT_TRUE(rs.AddNew());
    ASSERT_TRUE(rs.SetFieldValue("DID", Text(u"dev")));
    // The table is strict: a text that is not a number cannot go into an integer column.
    ASSERT_TRUE(rs.SetFieldValue("DataType", Text(u"not a number")));
    // SetFieldValue accepted the wrong type above, because the value meets the column's type only
    // when the row is written. The failed Update also ends the edit and drops the new row, so
    // nothing is left pending.
    EXPECT_FALSE(rs.Update());
    EXPECT_EQ(rs.GetEditMode(), CADORecordset::EDIT_NONE);
    EXPECT_EQ(rs.GetLastErrorString().rfind("Query = SELECT * FROM PIMDATARECORD\n"
                                            "CADORecordset Error\n\tCode = 80004005\n",
                                            0),
              0u)
        << rs.GetLastErrorString();
    EXPECT_EQ(m_file.Count("SELECT COUNT(*) FROM PIMDATARECORD"), 0);
    EXPECT_TRUE(rs.IsEOF());
}

TEST_F(ADODataBaseTest, EditWritesOnlyTheCurrentRow) {
    m_file.Exec("INSERT INTO SYNCSETTINGS VALUES ('d', 'a', '1'), ('d', 'b', '2')");
    CADORecordset rs(&m_db);
    // DID is not among the selected columns, so Update has to find the current row without it. Row
    // a must keep its "1".
    ASSERT_TRUE(rs.Open("SELECT Name, Value FROM SYNCSETTINGS ORDER BY Name"));
    rs.MoveNext();
    rs.Edit();
    EXPECT_EQ(rs.GetEditMode(), CADORecordset::EDIT_IN_PROGRESS);
    ASSERT_TRUE(rs.SetFieldValue("Value", Text(u"two")));
    Text pending;
    // A read during an edit returns the pending value, before anything is written.
    ASSERT_TRUE(rs.GetFieldValue("Value", pending));
    EXPECT_EQ(pending, u"two");
    ASSERT_TRUE(rs.Update());
    EXPECT_EQ(m_file.Rows("SELECT Value FROM SYNCSETTINGS ORDER BY Name"),
              (std::vector<std::vector<std::string>>{{"1"}, {"two"}}));

    // CancelUpdate drops a pending change; Update without a change does nothing.
    rs.MoveFirst();
    // There is no Edit call before this one: setting a field is accepted without it.
    ASSERT_TRUE(rs.SetFieldValue("Value", Text(u"never")));
    rs.CancelUpdate();
    EXPECT_TRUE(rs.Update());
    EXPECT_EQ(m_file.Count("SELECT COUNT(*) FROM SYNCSETTINGS WHERE Value = 'never'"), 0);
}

TEST_F(ADODataBaseTest, BoundTextsAreStoredVerbatim) {
    // Quotes, a comment mark and a whole statement in one value, plus U+1F600, which takes two
    // UTF-16 units. A bound value is never parsed as SQL, so all of it must come back unchanged.
    const Text tricky = u"O'Brien\"; DROP TABLE PIMDATARECORD; -- \u00e4\u00df\u6f22\U0001F600";
    ASSERT_TRUE(m_db.Execute("INSERT INTO SYNCSETTINGS (DID, Name, Value) VALUES (?1, ?2, ?3)",
                             {tricky, u"n", tricky}));
    EXPECT_EQ(m_db.GetRecordsAffected(), 1);
    CADORecordset rs(&m_db);
    ASSERT_TRUE(rs.Open("SELECT * FROM SYNCSETTINGS WHERE DID IS ?1", {tricky}));
    ASSERT_EQ(rs.GetRecordCount(), 1);
    Text value;
    ASSERT_TRUE(rs.GetFieldValue("Value", value));
    EXPECT_EQ(value, tricky);
    EXPECT_EQ(m_file.Count("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'PIMDATARECORD'"), 1);

    ASSERT_TRUE(m_db.Execute("UPDATE SYNCSETTINGS SET Value = ?1", {u"x"}));
    // The count covers the latest statement only: one row inserted, then one updated, gives 1 and
    // not 2.
    EXPECT_EQ(m_db.GetRecordsAffected(), 1);
}

TEST_F(ADODataBaseTest, StatementErrorsAreRecorded) {
    EXPECT_FALSE(m_db.Execute("INSERT INTO NOSUCHTABLE VALUES (1)"));
    EXPECT_NE(m_db.GetLastErrorString().find("no such table: NOSUCHTABLE"), std::string::npos);
    CADORecordset rs(&m_db);
    EXPECT_FALSE(rs.Open("SELECT * FROM NOSUCHTABLE"));
    EXPECT_EQ(
        rs.GetLastErrorString().rfind("Query = SELECT * FROM NOSUCHTABLE\nCADORecordset Error", 0),
        0u);
    EXPECT_FALSE(rs.IsOpen());
    // After a failed Open there is no cursor to ask, so these calls throw instead of returning a
    // value that could pass for an empty result.
    EXPECT_THROW(rs.IsEOF(), CADOError);
    EXPECT_THROW(rs.MoveNext(), CADOError);
    EXPECT_THROW(rs.GetRecordCount(), CADOError);
}

TEST_F(ADODataBaseTest, TransactionRollsBackUnlessCommitted) {
    {
        CADOTransaction transaction(m_db);
        ASSERT_TRUE(m_db.Execute("INSERT INTO SYNCSETTINGS (DID) VALUES ('rolled back')"));
        // The refused inner call leaves the outer transaction open; its destructor then undoes the
        // insert.
        EXPECT_THROW(m_db.BeginTrans(), CADOError);  // no nesting
    }
    EXPECT_FALSE(m_db.InTransaction());
    {
        CADOTransaction transaction(m_db);
        ASSERT_TRUE(m_db.Execute("INSERT INTO SYNCSETTINGS (DID) VALUES ('kept')"));
        transaction.Commit();
    }
    // The hook fails only the commit, so the insert itself still runs and there is something to
    // undo.
    SetADOFaultHookForTests(
        [](CADOOperation op, std::string_view) { return op == CADOOperation::CommitTrans; });
    {
        CADOTransaction transaction(m_db);
        ASSERT_TRUE(m_db.Execute("INSERT INTO SYNCSETTINGS (DID) VALUES ('failed commit')"));
        EXPECT_THROW(transaction.Commit(), CADOError);
    }
    EXPECT_FALSE(m_db.InTransaction());
    // Three rows were inserted, but only the middle block committed.
    EXPECT_EQ(m_file.Rows("SELECT DID FROM SYNCSETTINGS"),
              (std::vector<std::vector<std::string>>{{"kept"}}));
}

TEST_F(ADODataBaseTest, LockedDatabaseFailsAfterTheTimeout) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(m_file.Path().c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without any write.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    CADODataBase db;
    db.SetConnectionTimeout(std::chrono::milliseconds(50));
    ASSERT_TRUE(db.Open(Connection(m_file.Path())));
    // Opening worked because a WAL writer does not block readers. That BeginTrans fails, and not a
    // later write, shows that it asks for the write lock itself.
    EXPECT_THROW(db.BeginTrans(), CADOError);
    EXPECT_NE(db.GetLastErrorString().find("database is locked"), std::string::npos);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // The same handle works again once the other connection has let go.
    EXPECT_NO_THROW(db.BeginTrans());
    db.RollbackTrans();
}

TEST_F(ADODataBaseTest, NewFilesUseTheWalJournal) {
    // WAL mode is stored in the database file, so it can be queried after the file was created.
    EXPECT_EQ(m_file.Rows("PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
}

}  // namespace
}  // namespace halyard::testing
