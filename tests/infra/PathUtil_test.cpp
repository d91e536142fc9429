/*
 * Checks how folder paths are joined and ended, and how the program's own folder and the per-user
 * data folders are found. The string helpers are tested with tables, while the folder lookups work
 * on a temporary environment whose variables the tests redirect. Found folders are cached for the
 * process, even a failed lookup, so the order of calls and environment changes matters.
 */
#include "infra/PathUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/LogCapture.h"
#include "support/TempEnvironment.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;

TEST(PathUtil, AppendPathJoinsWithExactlyOneSeparator) {
    struct Case {
        const char* path;
        const char* piece;
        const char* joined;
    };
    // At most one separator is dropped where the parts meet: "/a/" and "//b" give "/a//b". An
    // empty path still gets a separator, so "b" turns into "/b".
    const Case cases[] = {
        {"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"},    {"/a", "/b", "/a/b"},
        {"/a/", "/b", "/a/b"}, {"", "b", "/b"},         {"", "", "/"},
        {"/a", "", "/a/"},     {"/a/", "//b", "/a//b"}, {"/a//", "/b", "/a//b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " + " + c.piece);
        std::string path = c.path;
        AppendPath(path, c.piece);
        EXPECT_EQ(path, c.joined);
    }
}

TEST(PathUtil, AddTrailingBackslash) {
    // Despite the name, a forward slash is added. An empty path stays empty and so does not turn
    // into the root.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"/", "/"}, {"/a", "/a/"}, {"/a/", "/a/"}, {"a", "a/"}};
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        std::string path = in;
        AddTrailingBackslash(path);
        EXPECT_EQ(path, out);
    }
}

TEST(PathUtil, ModuleFolderOfAnExecutablePath) {
    // The result keeps the last slash; a name without one gives an empty folder.
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/Apps/engine", "/opt/Apps/"}, {"/engine", "/"}, {"engine", ""}, {"", ""}};
    for (const auto& [exe, folder] : cases) {
        SCOPED_TRACE(exe);
        EXPECT_EQ(ModuleFolderOf(exe), folder);
    }
}

TEST(PathUtil, ModuleFolderIsTheFolderOfThisProgram) {
    // Forces a fresh lookup, whatever earlier tests have cached.
    ResetFolderCacheForTests();
    const std::string& folder = GetModuleFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(folder.ends_with("/"));
    // Ties the test to the binary's name: a file called test_infra must lie in the program's
    // folder.
    EXPECT_TRUE(fs::exists(folder + "test_infra"));
}

TEST(PathUtil, AppDataFolderIsCreatedAndCached) {
    testing::TempEnvironment env;
    std::string expected = env.DataHome() + "/Norvane/Tidewell/";
    EXPECT_EQ(GetAppDataFolder(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    env.SetEnv("XDG_DATA_HOME", env.Root() + "/elsewhere");
    EXPECT_EQ(GetAppDataFolder(), expected);  // kept for the process
}

TEST(PathUtil, SpecialFolderFailures) {
    testing::TempEnvironment env;
    std::string out = "stale";
    EXPECT_EQ(GetSpecialFolder(12345, out), E_INVALIDARG);
    EXPECT_EQ(out, "");
    // A regular file in the middle of the path makes creating the folder below it fail, whatever
    // rights the user has.
    std::ofstream(env.Root() + "/file") << "x";
    env.SetEnv("XDG_DATA_HOME", env.Root() + "/file/data");
    out = "stale";
    EXPECT_TRUE(FAILED(GetSpecialFolder(CSIDL_LOCAL_APPDATA, out)));
    EXPECT_EQ(out, "");
    EXPECT_EQ(GetAppDataFolder(), "");  // cached empty
    // This folder lies under the home directory, so the broken data path does not affect it.
    EXPECT_EQ(GetSpecialFolder(CSIDL_PERSONAL, out), S_OK);
    EXPECT_EQ(out, env.Root() + "/home/Norvane/Tidewell/");
}

}  // namespace
}  // namespace halyard
