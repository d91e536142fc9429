/*
 * Checks the folder lookups, directory creation, UUID text, error texts and kernel release against
 * the running system. Tests that change a variable or create files build a TempEnvironment first
 * and take their expected paths from it. The XDG lookups run before and after a change in the same
 * process, so a folder remembered from the first call would fail here.
 */
#include "platform/Folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/ErrorText.h"
#include "platform/HResult.h"
#include "platform/OsVersion.h"
#include "platform/Uuid.h"
#include "support/TempEnvironment.h"

namespace halyard {
namespace {

TEST(Folders, FollowTheXdgVariables) {
    testing::TempEnvironment env;
    EXPECT_EQ(folders::LocalAppDataFolder(), env.DataHome());
    EXPECT_EQ(folders::ConfigFolder(), env.ConfigHome());
    EXPECT_EQ(folders::RuntimeFolder(), env.Root() + "/runtime");
    // A relative path and an empty value both count as unset, so the lookups fall back to the
    // defaults below the home folder.
    env.SetEnv("XDG_DATA_HOME", "relative/ignored");
    env.SetEnv("XDG_CONFIG_HOME", "");
    EXPECT_EQ(folders::LocalAppDataFolder(), env.Root() + "/home/.local/share");
    EXPECT_EQ(folders::ConfigFolder(), env.Root() + "/home/.config");
}

TEST(Folders, RuntimeFallbackIsAPrivateTmpFolder) {
    testing::TempEnvironment env;
    // The named folder does not exist, which sends the lookup to the /tmp name built from the
    // effective user id.
    env.SetEnv("XDG_RUNTIME_DIR", env.Root() + "/absent");
    std::string folder = folders::RuntimeFolder();
    EXPECT_EQ(folder, "/tmp/halyard-" + std::to_string(geteuid()));
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 077 picks the group and other bits: mode 0700 gives 0, while 0750 would give 050.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(Folders, ExecutablePathIsThisTestProgram) {
    std::string exe = folders::ExecutablePath();
    EXPECT_EQ(std::filesystem::path(exe).filename(), "test_platform");
}

TEST(Folders, CreateDirectoriesMakesTheWholePath) {
    testing::TempEnvironment env;
    std::string deep = env.Root() + "/a/b/c";
    EXPECT_TRUE(folders::CreateDirectories(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_TRUE(folders::CreateDirectory(deep));  // already there
    std::ofstream(env.Root() + "/plain-file") << "x";
    EXPECT_FALSE(folders::CreateDirectories(env.Root() + "/plain-file/x"));
}

TEST(Uuid, IsLowerCaseThirtySixCharactersAndUnique) {
    std::string a = NewUuid();
    std::string b = NewUuid();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    for (size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(a[i], '-');
        } else {
            EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
        }
    }
}

TEST(ErrorText, CoversErrnoAndTheEngineHResults) {
    struct Case {
        int32_t code;
        const char* text;
    };
    // Plain errno values, wrapped ones and engine codes go through one lookup; an unknown code
    // gives an empty text.
    const Case cases[] = {
        {2, "No such file or directory"},
        {HResultFromErrno(13), "Permission denied"},
        {E_FAIL, "Unspecified error"},
        {E_ACCESSDENIED, "Access is denied."},
        {E_INVALIDARG, "The parameter is incorrect."},
        {static_cast<int32_t>(0x8004DEADu), ""},
        {99999, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(ErrorText(c.code), c.text);
    }
}

TEST(OsRelease, DescribesTheKernel) {
    OsRelease r;
    ASSERT_TRUE(QueryOsRelease(r));
    EXPECT_EQ(r.systemName, "Linux");
    EXPECT_FALSE(r.release.empty());
    EXPECT_GE(r.major, 2);
    // rfind with position 0 matches at the start alone: major 6 and minor 8 fit "6.8.0".
    EXPECT_EQ(r.release.rfind(std::to_string(r.major) + "." + std::to_string(r.minor), 0), 0u);
}

}  // namespace
}  // namespace halyard
