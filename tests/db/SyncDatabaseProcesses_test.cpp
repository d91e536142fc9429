// Two processes writing through the database mutex at once. The test starts this test program
// twice more, each running only SyncDatabaseChild.Writer with the database path in its
// environment.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "db/SyncDatabaseMgr.h"
#include "support/TestDatabase.h"

// POSIX leaves the declaration of environ to the program. StartWriter copies the strings it points
// to.
extern char** environ;

namespace halyard::testing {
namespace {

// Shared by the writer loop and the expected counts of the parent. With 40 rounds each, two
// writers make 80 GUIDs.
constexpr int kItems = 40;
constexpr const char* kPathVariable = "HALYARD_TEST_DB_PATH";
constexpr const char* kWriterVariable = "HALYARD_TEST_DB_WRITER";

TEST(SyncDatabaseChild, Writer) {
    const char* path = std::getenv(kPathVariable);
    const char* writer = std::getenv(kWriterVariable);
    // An ordinary run of the whole test program has neither variable set, so this test skips
    // itself there instead of writing to some database.
    if (!path || !writer) {
        GTEST_SKIP() << "runs only as the child of SyncDatabaseProcesses";
    }
    CSyncDatabaseMgr::SetDatabasePathOverride(path);
    CSyncDatabaseMgr db;
    const Text did = FromUtf8(std::string("dev-") + writer);
    for (int i = 0; i < kItems; ++i) {
        Text guid;
        ASSERT_EQ(db.CreateNewGuid(guid), S_OK);
        const Text luid = ToText(i);
        // Each round ties a device row and a PIM row to one new GUID. Writer 1 at i = 7 stores
        // LUID "7" under dev-1 and "dev-1-7" under pim, so the lookup below must turn the first
        // into the second.
        ASSERT_EQ(db.UpdatePimData(did, 4, 200, u"", u"", guid, luid, u""), S_OK);
        ASSERT_EQ(db.UpdatePimData(u"pim", 4, 1, u"", u"", guid, did + u"-" + luid, u""), S_OK);
        // Both writers race for the same key: it must stay one row.
        ASSERT_EQ(db.UpdatePimData(u"shared", 4, i, u"", u"", guid, u"same-key", u""), S_OK);
        Text mapped;
        ASSERT_EQ(db.GetMappedLuid(did, 4, luid, u"pim", mapped), S_OK);
        ASSERT_EQ(mapped, did + u"-" + luid);
    }
}

// Starts a writer whose output goes to `output`.
pid_t StartWriter(const std::string& path, int writer, const std::string& output) {
    // On Linux this link leads to the running executable, so the children are this same test
    // program wherever it was started from.
    const std::string self = "/proc/self/exe";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        env.emplace_back(*e);
    }
    env.push_back(std::string(kPathVariable) + "=" + path);
    env.push_back(std::string(kWriterVariable) + "=" + std::to_string(writer));
    // envp points into the strings of env, so env must be complete by now: a later push_back could
    // move the strings and leave these pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    // posix_spawn finds the end of the list by this null pointer.
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=SyncDatabaseChild.Writer";
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The order counts: descriptor 1 is opened on the file first, then copied to 2. The other way
    // round, stderr would still go where the parent's stdout goes.
    posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self.c_str(), &files, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    // posix_spawn returns its error number directly. The -1 makes the caller's check for a
    // positive pid fail.
    return rc == 0 ? pid : -1;
}

TEST(SyncDatabaseProcesses, TwoWritersLeaveAConsistentDatabase) {
    TestDatabase file;
    const std::string outputs[] = {file.Folder() + "/writer-1.txt",
                                   file.Folder() + "/writer-2.txt"};
    // Both writers are started before either is waited for, so that their writes can overlap.
    const pid_t writers[] = {StartWriter(file.Path(), 1, outputs[0]),
                             StartWriter(file.Path(), 2, outputs[1])};
    for (int i = 0; i < 2; ++i) {
        ASSERT_GT(writers[i], 0);
    }
    for (int i = 0; i < 2; ++i) {
        int status = 0;
        // Waiting first means the child has finished writing its output by the time the file is
        // read.
        ASSERT_EQ(waitpid(writers[i], &status, 0), writers[i]);
        std::ifstream in(outputs[i]);
        const std::string output((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        // A child that skipped its test would also exit with 0; the row counts below would then be
        // too low.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "writer " << i + 1 << " status " << status << ":\n"
            << output;
    }
    EXPECT_EQ(file.Count("SELECT COUNT(*) FROM SERVERDATARECORD"), 2 * kItems);
    for (const char* did : {"dev-1", "dev-2"}) {
        SCOPED_TRACE(did);
        // Both devices use the LUIDs "0" to "39", so they are counted per device.
        EXPECT_EQ(file.Count(std::string("SELECT COUNT(DISTINCT LUID) FROM PIMDATARECORD WHERE "
                                         "DID = '") +
                             did + "'"),
                  kItems);
    }
    EXPECT_EQ(file.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE DID = 'pim'"), 2 * kItems);
    EXPECT_EQ(file.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE DID = 'shared'"), 1);
    EXPECT_EQ(file.Count("SELECT COUNT(*) FROM (SELECT 1 FROM PIMDATARECORD GROUP BY DID, "
                         "DataType, LUID HAVING COUNT(*) > 1)"),
              0);
    // Every device row and its PIM row share a GUID that the server table knows.
    EXPECT_EQ(file.Count("SELECT COUNT(*) FROM PIMDATARECORD d JOIN PIMDATARECORD p ON "
                         "p.ItemGUID = d.ItemGUID AND p.DID = 'pim' JOIN SERVERDATARECORD s ON "
                         "s.ItemGUID = d.ItemGUID WHERE d.DID LIKE 'dev-%'"),
              2 * kItems);
    // SQLite answers with the single row "ok" when it finds nothing wrong, and with a list of
    // problems otherwise.
    EXPECT_EQ(file.Rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
}

}  // namespace
}  // namespace halyard::testing
