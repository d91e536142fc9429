// halyardctl db init / db check, run as the program itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/SyncDatabaseMgr.h"
#include "support/TestDatabase.h"

namespace halyard::testing {
namespace {

namespace fs = std::filesystem;

// Runs halyardctl through the shell as a separate process and judges it by its exit code, its two
// output streams and the state of the database file. The fixture gives each test a folder of its
// own; Run() captures both streams in files there and returns their text in a Result. Some tests
// also open the same database in this process, to show that the engine can use what the program
// made or to damage it before a check.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// HALYARD_BUILD_DIR wins when it is set. Otherwise the path comes from the running test binary:
// build/tests/test_tools loses its last two parts and becomes build/halyardctl.
std::string Program() {
    if (const char* build = std::getenv("HALYARD_BUILD_DIR")) {
        return std::string(build) + "/halyardctl";
    }
    // tests/test_tools sits one folder below the build folder.
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "halyardctl").string();
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DatabaseCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is static because gtest makes a new fixture object for each test; an
        // ordinary member would give "tools-1" every time.
        m_dir = fs::path(TestDatabase::Root()) / ("tools-" + std::to_string(++s_count));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Runs halyardctl with the arguments (already shell-safe) and an optional environment prefix.
    Result Run(const std::string& args, const std::string& env = "") const {
        const fs::path out = m_dir / "out.txt";
        const fs::path err = m_dir / "err.txt";
        // The environment prefix stands before the program, so the shell sets it for this one run.
        // Single quotes keep spaces in the paths together, so a path must not hold a single quote
        // itself.
        const std::string command = env + " '" + Program() + "' " + args + " >'" + out.string() +
                                    "' 2>'" + err.string() + "'";
        const int status = std::system(command.c_str());
        Result r;
        // system() returns a wait status, not an exit code, so the code has to be unpacked. A
        // failed system() returns -1, which does not count as a normal exit and stays -1.
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Slurp(out);
        r.err = Slurp(err);
        return r;
    }
    // SetUp does not create "sub", so db init has to make the parent folder too.
    std::string Db() const { return (m_dir / "sub" / "map.mdb").string(); }

    fs::path m_dir;
    static inline int s_count = 0;
};

TEST_F(DatabaseCommandTest, InitCreatesAPrivateFileThatChecksClean) {
    const Result init = Run("db init '" + Db() + "'");
    ASSERT_EQ(init.exitCode, 0) << init.err;
    EXPECT_NE(init.out.find(Db()), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(Db().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const Result check = Run("db check '" + Db() + "'");
    EXPECT_EQ(check.exitCode, 0) << check.err;
    // The whole output is compared, so a single warning about a fresh file would fail the test.
    EXPECT_EQ(check.out, Db() + ": ok\n");
    EXPECT_EQ(check.err, "");
}

TEST_F(DatabaseCommandTest, InitKeepsRowsAndTheEngineCanUseTheFile) {
    ASSERT_EQ(Run("db init '" + Db() + "'").exitCode, 0);
    // The override is static state of this process and must be set before the manager is built;
    // halyardctl gets the same path as an argument.
    CSyncDatabaseMgr::SetDatabasePathOverride(Db());
    {
        CSyncDatabaseMgr db;
        ASSERT_EQ(db.UpdateDeviceInfo(u"dev", u"Phone", u"none", u"u", u"p"), S_OK);
    }
    // A second init on an existing file must succeed and leave its rows; a recreated file would
    // lose "dev".
    ASSERT_EQ(Run("db init '" + Db() + "'").exitCode, 0);
    {
        CSyncDatabaseMgr db;
        bool exists = false;
        ASSERT_EQ(db.DeviceIdExists(u"dev", exists), S_OK);
        EXPECT_TRUE(exists);
    }
    CSyncDatabaseMgr::SetDatabasePathOverride("");
}

TEST_F(DatabaseCommandTest, InitWithoutPathUsesTheApplicationDataFolder) {
    const fs::path data = m_dir / "data";
    const Result init = Run("db init", "XDG_DATA_HOME='" + data.string() + "'");
    ASSERT_EQ(init.exitCode, 0) << init.err;
    const fs::path expected = data / "Norvane" / "Tidewell" / kDatabaseFileName;
    EXPECT_TRUE(fs::exists(expected));
    // Check gets the same XDG_DATA_HOME, so without a path it must arrive at the file that init
    // made.
    EXPECT_EQ(Run("db check", "XDG_DATA_HOME='" + data.string() + "'").exitCode, 0);
}

TEST_F(DatabaseCommandTest, CheckReportsProblems) {
    ASSERT_EQ(Run("db init '" + Db() + "'").exitCode, 0);
    const std::string garbage = (m_dir / "garbage.mdb").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before halyardctl reads it.
    std::ofstream(garbage)
        << "not a database but some text of a reasonable length, 100 bytes or so "
           "to fill a header page";
    struct Case {
        const char* name;
        std::string path;
        std::string setup;  // an SQL change to the fresh file first
        const char* message;
    } cases[] = {
        {"missing file", (m_dir / "missing.mdb").string(), "", "does not exist"},
        {"not a database", garbage, "", "problem: "},
        {"missing table", Db(), "DROP TABLE SYNCSETTINGS",
         "problem: table SYNCSETTINGS is missing"},
    };
    // The cases run in order, and the one that drops a table changes the file that Db() names for
    // good.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.setup.empty()) {
            TestDatabase::ExecOn(c.path, c.setup);
        }
        const Result r = Run("db check '" + c.path + "'");
        EXPECT_EQ(r.exitCode, 1);
        // Problems go to the error stream, while the warnings of a passing check go to the normal
        // output.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(m_dir / "missing.mdb"));  // checking never creates the file
}

TEST_F(DatabaseCommandTest, InitRefusesAFileThatIsNotADatabase) {
    const fs::path garbage = m_dir / "notes.mdb";
    const std::string content =
        "some notes that happen to carry the database's name, long enough for a header";
    std::ofstream(garbage) << content;
    const Result r = Run("db init '" + garbage.string() + "'");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << r.err;
    // The refusal must also leave the file's text as it was.
    EXPECT_EQ(Slurp(garbage), content);
}

TEST_F(DatabaseCommandTest, CheckWarnsAboutAReadableFileAndMissingIndexes) {
    ASSERT_EQ(Run("db init '" + Db() + "'").exitCode, 0);
    TestDatabase::ExecOn(Db(), "DROP INDEX IX_PIMDATARECORD_KEY");
    // Init made the file with mode 0600; 0644 adds read access for group and others. Both findings
    // are warnings, so the exit code stays 0.
    ASSERT_EQ(chmod(Db().c_str(), 0644), 0);
    const Result r = Run("db check '" + Db() + "'");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("warning: the database file has mode 0644"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("warning: index IX_PIMDATARECORD_KEY"), std::string::npos) << r.out;
}

TEST_F(DatabaseCommandTest, UsageErrors) {
    for (const char* args : {"", "db", "db frobnicate", "db init a b", "nosuchcommand"}) {
        SCOPED_TRACE(args);
        const Result r = Run(args);
        // Wrong usage gives 2, which sets it apart from the 1 of a database problem.
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("db init [PATH]"), std::string::npos) << r.err;
    }
    const Result help = Run("help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("db check [PATH]"), std::string::npos);
}

}  // namespace
}  // namespace halyard::testing
