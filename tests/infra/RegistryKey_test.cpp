/*
 * Checks a registry key reader that works on a text file in place of the Windows registry. A key
 * is first connected to a root and then opened by a path below it; only then can values be
 * enumerated or read by type. Calls return a bool, and the reason for a failure is fetched with
 * GetLastError. The fixture writes the same small registry before each test, and tests that need
 * more change the file before opening the key.
 */
#include "infra/RegistryKey.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TempEnvironment.h"

namespace halyard {
namespace {

class RegistryKeyTest : public ::testing::Test {
protected:
    // The order of the four Log values matters, as the enumeration test expects them by index. The
    // empty subkey and the key under the other root are there to show that neither is mixed up
    // with those values.
    void SetUp() override {
        m_env.WriteRegistry(
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\Log]\n"
            "\"Level\"=\"warning\"\n"
            "\"Output\"=dword:00000002\n"
            "\"Suite\"=hex(7):41,00,00,00,42,00,00,00,00,00\n"
            "\"Raw\"=hex:01,02,03\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\Log\\ExcludeFilter]\n"
            "[HKEY_CURRENT_USER\\Software\\Only]\n\"x\"=\"user\"\n");
    }
    // Connects before opening, as Open needs a root. The trailing backslash in the path is
    // deliberate: it must be accepted.
    bool OpenLog(RegistryKey& key) {
        return key.Connect(HKEY_LOCAL_MACHINE) && key.Open(u"SOFTWARE\\Norvane\\Tidewell\\Log\\");
    }
    // Loads the file, changes one value and saves it, so the seeded values stay. Call it before
    // opening the key. The assertion inside leaves only this helper, not the calling test.
    void SetString(const std::string& name, const Text& value) {
        RegistryStore store = RegistryStore::Load(m_env.RegistryFile());
        store.SetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\Log",
                       RegistryValue::String(name, value));
        ASSERT_TRUE(store.Save(m_env.RegistryFile()));
    }

    testing::TempEnvironment m_env;
};

TEST_F(RegistryKeyTest, ConnectRules) {
    const Text here = u".";
    const Text other = u"some-other-machine";
    struct Case {
        uint32_t root;
        const Text* machine;
        bool ok;
        uint32_t error;
    };
    // No machine name or "." means this computer, and another name is refused as a bad network
    // path. The classes and current-user roots take no machine name at all, so even "." fails
    // there with an invalid handle, the same error as for an unknown root.
    const Case cases[] = {
        {HKEY_LOCAL_MACHINE, nullptr, true, 0},
        {HKEY_LOCAL_MACHINE, &here, true, 0},
        {HKEY_LOCAL_MACHINE, &other, false, REG_ERROR_BAD_NETPATH},
        {HKEY_USERS, nullptr, true, 0},
        {HKEY_CLASSES_ROOT, nullptr, true, 0},
        {HKEY_CLASSES_ROOT, &here, false, REG_ERROR_INVALID_HANDLE},
        {HKEY_CURRENT_USER, &here, false, REG_ERROR_INVALID_HANDLE},
        {0x12345678u, nullptr, false, REG_ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        RegistryKey key;
        EXPECT_EQ(key.Connect(c.root, c.machine), c.ok);
        EXPECT_EQ(key.GetLastError(), c.error);
    }
}

TEST_F(RegistryKeyTest, OpenCountsValuesAndFailsOnMissingKeys) {
    RegistryKey key;
    // Without a connected root there is nothing to open below, so this fails with an invalid
    // handle, not with a missing key.
    EXPECT_FALSE(key.Open(u"SOFTWARE"));
    EXPECT_EQ(key.GetLastError(), REG_ERROR_INVALID_HANDLE);
    ASSERT_TRUE(OpenLog(key));
    EXPECT_EQ(key.GetKeyValueCount(), 4u);
    EXPECT_FALSE(key.Open(u"SOFTWARE\\Missing"));
    EXPECT_EQ(key.GetLastError(), REG_ERROR_FILE_NOT_FOUND);
    // Paths start at the connected root, not at the key opened before, and ignore case. The failed
    // Open just above did not lose the connection.
    EXPECT_TRUE(key.Open(u"software\\norvane"));  // exists through its subkeys
    EXPECT_EQ(key.GetKeyValueCount(), 0u);
    std::vector<Text> subKeys;
    ASSERT_TRUE(key.GetSubKeyNames(subKeys));
    EXPECT_EQ(subKeys, std::vector<Text>{u"Tidewell"});
    EXPECT_FALSE(key.Open(u"Software\\Only"));  // under another root
    // Closing works once, even though the last Open failed. A second Close reports false, and the
    // object can then be connected to another root.
    EXPECT_TRUE(key.Close());
    EXPECT_FALSE(key.Close());
    EXPECT_TRUE(key.Connect(HKEY_CURRENT_USER));
    EXPECT_TRUE(key.Open(u"Software\\Only"));
}

TEST_F(RegistryKeyTest, EnumValueGivesNamesTypesAndData) {
    RegistryKey key;
    ASSERT_TRUE(OpenLog(key));
    const std::pair<const char16_t*, uint32_t> expected[] = {
        {u"Level", REG_SZ}, {u"Output", REG_DWORD}, {u"Suite", REG_MULTI_SZ}, {u"Raw", REG_BINARY}};
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        Text name;
        uint32_t type = 0;
        uint8_t data[64];
        // The size goes in as the buffer's capacity and comes back as the size of the data, so it
        // has to be set again for each call.
        uint32_t size = sizeof data;
        ASSERT_TRUE(key.EnumValue(i, &name, &type, data, &size));
        EXPECT_EQ(name, expected[i].first);
        EXPECT_EQ(type, expected[i].second);
    }
    Text name;
    // With no buffer the call succeeds and just reports the size, 3 bytes here. With a 2-byte
    // buffer it fails, but still reports 3, so a caller can allocate and retry.
    uint32_t size = 0;
    EXPECT_TRUE(key.EnumValue(3, &name, nullptr, nullptr, &size));
    EXPECT_EQ(size, 3u);
    uint8_t small[2];
    size = sizeof small;
    EXPECT_FALSE(key.EnumValue(3, &name, nullptr, small, &size));
    EXPECT_EQ(key.GetLastError(), REG_ERROR_MORE_DATA);
    EXPECT_EQ(size, 3u);
    // The end of the values has its own error, which lets a loop tell it from a real failure. The
    // name pointer is required, while the type, data and size may be null.
    EXPECT_FALSE(key.EnumValue(4, &name, nullptr, nullptr, nullptr));
    EXPECT_EQ(key.GetLastError(), REG_ERROR_NO_MORE_ITEMS);
    EXPECT_FALSE(key.EnumValue(0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(key.GetLastError(), REG_ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryKeyTest, TypedReads) {
    RegistryKey key;
    ASSERT_TRUE(OpenLog(key));
    // Value names ignore case, and a multi-string read as a string gives its first entry. A failed
    // string read clears the output, so a stale text cannot be taken for a result.
    Text text = u"stale";
    EXPECT_TRUE(key.GetStringValue(u"level", text));
    EXPECT_EQ(text, u"warning");
    EXPECT_TRUE(key.GetStringValue(u"Suite", text));
    EXPECT_EQ(text, u"A");
    EXPECT_FALSE(key.GetStringValue(u"Output", text));
    EXPECT_EQ(key.GetLastError(), REG_ERROR_INVALID_DATA);
    EXPECT_EQ(text, u"");
    text = u"stale";
    EXPECT_FALSE(key.GetStringValue(u"Nope", text));
    EXPECT_EQ(key.GetLastError(), REG_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(text, u"");

    // Unlike strings, a number is left untouched on failure, so a caller can preset a default: 99
    // survives both the text value and the 3-byte binary one.
    uint32_t n = 99;
    EXPECT_TRUE(key.GetNumberValue(u"Output", n));
    EXPECT_EQ(n, 2u);
    n = 99;
    EXPECT_FALSE(key.GetNumberValue(u"Level", n));
    EXPECT_EQ(n, 99u);
    EXPECT_FALSE(key.GetNumberValue(u"Raw", n));
    EXPECT_EQ(n, 99u);

    std::vector<Text> entries;
    EXPECT_TRUE(key.GetMultiStringValue(u"Suite", entries));
    EXPECT_EQ(entries, (std::vector<Text>{u"A", u"B"}));
}

TEST_F(RegistryKeyTest, StringValuesAreLimitedTo2048Bytes) {
    SetString("Fits", Text(1023, u'x'));     // 2046 bytes and the terminator
    SetString("TooLong", Text(1024, u'x'));  // 2050 bytes
    RegistryKey key;
    ASSERT_TRUE(OpenLog(key));
    Text text;
    EXPECT_TRUE(key.GetStringValue(u"Fits", text));
    EXPECT_EQ(text.size(), 1023u);
    // The text still holds 1023 characters from the read before, so this also shows that a value
    // that is too long clears it.
    EXPECT_FALSE(key.GetStringValue(u"TooLong", text));
    EXPECT_EQ(key.GetLastError(), REG_ERROR_MORE_DATA);
    EXPECT_EQ(text, u"");
}

TEST_F(RegistryKeyTest, WriteAccessNeedsAWritableFile) {
    // Permission bits do not stop root, so the refusal expected below would not happen.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root may write any file";
    }
    RegistryKey key;
    ASSERT_TRUE(key.Connect(HKEY_LOCAL_MACHINE));
    EXPECT_TRUE(key.Open(u"SOFTWARE\\Norvane", KEY_ALL_ACCESS));
    // The connection was made before the file became read-only, so the refusal must come from
    // Open, which checks the requested access. Reading still works.
    chmod(m_env.RegistryFile().c_str(), 0400);
    EXPECT_TRUE(key.Open(u"SOFTWARE\\Norvane", KEY_READ));
    EXPECT_FALSE(key.Open(u"SOFTWARE\\Norvane", KEY_ALL_ACCESS));
    EXPECT_EQ(key.GetLastError(), REG_ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace halyard
