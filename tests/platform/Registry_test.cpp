/*
 * Exercises the registry store as text and as a file: stores are built, serialized, parsed back
 * and compared, and hand-written .reg texts check what the parser accepts, skips and reports. The
 * parsing tests stay in memory; the last ones go through Save, Load and Update and need a
 * TempEnvironment, so that their files lie in a temporary folder. Parse reports a bad line to
 * stderr once per origin and line, so tests that read those reports take a new origin name and
 * capture stderr around the parse.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/TempEnvironment.h"

namespace halyard {
namespace {

constexpr const char* kKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell";

// A file name not used before in this process: reports are made once per file and line.
std::string FreshOrigin(const std::string& stem) {
    static int counter = 0;
    return stem + "-" + std::to_string(++counter) + ".reg";
}

// Goes through the text form without a file, so a difference comes from Serialize or Parse and not
// from Save or Load.
RegistryStore RoundTrip(const RegistryStore& store) {
    return RegistryStore::Parse(store.Serialize(), "roundtrip.reg");
}

TEST(RegistryStore, StringsWithEscapesSurviveARoundTrip) {
    // The texts hold characters that the format itself uses (quotes, backslashes, semicolons,
    // brackets, line ends), a lone surrogate that has no valid UTF-8 form, and an embedded NUL.
    // The last one passes its length of 10, since a construction from the pointer alone would stop
    // after "nul".
    const Text cases[] = {u"",
                          u"plain",
                          u"back\\slash",
                          u"\"quoted\"",
                          u"C:\\Program Files\\\"x\"\\",
                          u"semi;colon = [brackets] @",
                          u"caf\u00e9 \u65e5\u672c \U0001F600",
                          u"two\r\nlines",
                          u"lone \xD800 surrogate",
                          Text(u"nul\0inside", 10)};
    RegistryStore store;
    int i = 0;
    for (const Text& t : cases) {
        store.SetValue(kKey, RegistryValue::String("v" + std::to_string(i++), t));
    }
    RegistryStore back = RoundTrip(store);
    i = 0;
    for (const Text& t : cases) {
        SCOPED_TRACE(ToUtf8(t));
        const RegistryValue* v = back.FindValue(kKey, "v" + std::to_string(i++));
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, REG_SZ);
        EXPECT_EQ(v->data, RegistryValue::String("", t).data);  // the exact bytes
        // For "nul\0inside" the find gives 3 and the expected text is "nul", though the data above
        // keeps all ten units. Without a NUL it gives npos and substr returns the whole text.
        EXPECT_EQ(v->AsString(), t.substr(0, t.find(u'\0')));   // readers stop at a NUL
    }
}

TEST(RegistryStore, NumbersMultiStringsAndBinarySurviveARoundTrip) {
    RegistryStore store;
    store.SetValue(kKey, RegistryValue::Dword("zero", 0));
    // The largest value has its top bit set and would show a parser that reads the number as
    // signed.
    store.SetValue(kKey, RegistryValue::Dword("max", 0xFFFFFFFFu));
    store.SetValue(kKey, RegistryValue::Dword("Output", 2));
    store.SetValue(kKey,
                   RegistryValue::MultiString("suite", {u"Terminal Server", u"SBS", u"\u00e9"}));
    store.SetValue(kKey, RegistryValue::MultiString("none", {}));
    store.SetValue(kKey, RegistryValue::Binary("raw", {0x00, 0xFF, 0x10}));
    // The bytes are stored like any binary value, but the type differs, so the written form has to
    // carry the type as well.
    store.SetValue(kKey, RegistryValue::Binary("qword", {1, 2, 3, 4, 5, 6, 7, 8}, REG_QWORD));
    // An empty name stands for the key's default value, which is written as @ instead of a quoted
    // name.
    store.SetValue(kKey, RegistryValue::String("", u"default"));
    std::string text = store.Serialize();
    EXPECT_NE(text.find("\"Output\"=dword:00000002\n"), std::string::npos) << text;
    EXPECT_NE(text.find("@=\"default\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"raw\"=hex:00,ff,10\n"), std::string::npos) << text;

    RegistryStore back = RoundTrip(store);
    EXPECT_EQ(back.FindValue(kKey, "zero")->AsDword(), 0u);
    EXPECT_EQ(back.FindValue(kKey, "max")->AsDword(), 0xFFFFFFFFu);
    EXPECT_EQ(back.FindValue(kKey, "suite")->AsMultiString(),
              (std::vector<Text>{u"Terminal Server", u"SBS", u"\u00e9"}));
    EXPECT_EQ(back.FindValue(kKey, "none")->AsMultiString(), std::vector<Text>());
    EXPECT_EQ(back.FindValue(kKey, "raw")->data, (Blob{0x00, 0xFF, 0x10}));
    EXPECT_EQ(back.FindValue(kKey, "qword")->type, REG_QWORD);
    EXPECT_EQ(back.FindValue(kKey, "")->AsString(), u"default");
    // Writing what was read gives the same text again, so repeated rewrites do not change a file.
    EXPECT_EQ(back.Serialize(), text);
}

TEST(RegistryStore, ReadsTheRegFormat) {
    // One text gathers the variations a reader has to take: a UTF-8 byte order mark, CRLF line
    // ends, a short root name, a backslash at the end of a key, spaces around '=', continued hex
    // data, and the removal of a value and of a key. The hex(7) bytes are UTF-16 with the low byte
    // first: 41,00 is A, 00,00 ends it, 42,00 is B, and two more zero pairs end that text and the
    // list.
    const char* content =
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
        "; a comment\r\n"
        "\r\n"
        "[HKLM\\Software\\Norvane\\Tidewell\\]\r\n"
        "\"Path\"=\"C:\\\\Apps\\\\\"\r\n"
        "\"Suite\"=hex(7):41,00,00,00,\\\r\n"
        "  42,00,00,00,00,00\r\n"
        "\"Count\" = dword:2a\r\n"
        "\"Gone\"=\"x\"\r\n"
        "\"Gone\"=-\r\n"
        "[HKEY_CURRENT_USER\\Old]\r\n"
        "\"a\"=\"b\"\r\n"
        "[-HKEY_CURRENT_USER\\Old]\r\n";
    RegistryStore store = RegistryStore::Parse(content, "test.reg");
    EXPECT_EQ(store.FindValue(kKey, "path")->AsString(), u"C:\\Apps\\");
    EXPECT_EQ(store.FindValue(kKey, "SUITE")->AsMultiString(), (std::vector<Text>{u"A", u"B"}));
    EXPECT_EQ(store.FindValue(kKey, "Count")->AsDword(), 42u);
    // "Gone" was set one line earlier; the later "=-" removes it, so the order of lines in a file
    // counts. The removed key below works the same way.
    EXPECT_EQ(store.FindValue(kKey, "Gone"), nullptr);
    EXPECT_FALSE(store.KeyExists("HKEY_CURRENT_USER\\Old"));
    // The short root is written out and the last backslash is dropped, but "Software" keeps the
    // case of the file. The lookups above still find it through kKey, which spells it in capitals.
    EXPECT_EQ(store.KeyPaths(),
              std::vector<std::string>{"HKEY_LOCAL_MACHINE\\Software\\Norvane\\Tidewell"});
}

// Cuts a serialized store at each byte offset in turn, as an interrupted write might, and requires
// that a value whose line is complete is still read with its exact data.
TEST(RegistryStore, EveryTruncatedFileLoadsWhatItHoldsWhole) {
    RegistryStore full;
    full.SetValue(kKey, RegistryValue::String("Path", u"C:\\a \"b\""));
    full.SetValue(kKey, RegistryValue::Dword("Count", 0x1234));
    full.SetValue(kKey, RegistryValue::MultiString("Suite", {u"A", u"BC"}));
    const std::string other = "HKEY_USERS\\S-1\\Other";
    full.SetValue(other, RegistryValue::Binary("b", {1, 2, 3}));
    const std::string content = full.Serialize();
    struct Expected {
        std::string key;
        std::string name;
        size_t end;  // offset just past the value's line
    };
    std::vector<Expected> expected;
    for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
             {kKey, "Path"}, {kKey, "Count"}, {kKey, "Suite"}, {other, "b"}}) {
        size_t start = content.find("\"" + name + "\"=");
        ASSERT_NE(start, std::string::npos);
        // The offset counts the newline: if a line's newline is at offset 60, end is 61 and the
        // first prefix that must hold the value has 61 bytes.
        expected.push_back({key, name, content.find('\n', start) + 1});
    }
    ::testing::internal::CaptureStderr();
    // The bound is inclusive, so the run goes from the empty text to the whole file.
    for (size_t n = 0; n <= content.size(); ++n) {
        SCOPED_TRACE(n);
        RegistryStore prefix = RegistryStore::Parse(content.substr(0, n), "prefix.reg");
        for (const std::string& key : prefix.KeyPaths()) {
            // A header cut in the middle must not leave behind a key that the full store does not
            // have.
            EXPECT_NE(full.FindKey(key), nullptr) << key;
        }
        for (const Expected& e : expected) {
            // Nothing is asked of a value whose line is still incomplete; it may be missing from
            // the prefix.
            if (e.end <= n) {
                const RegistryValue* v = prefix.FindValue(e.key, e.name);
                ASSERT_NE(v, nullptr) << e.name;
                EXPECT_EQ(v->data, full.FindValue(e.key, e.name)->data) << e.name;
            }
        }
    }
    ::testing::internal::GetCapturedStderr();
}

TEST(RegistryStore, UTF16FilesAreRead) {
    std::string utf8 = "[HKEY_LOCAL_MACHINE\\A]\n\"N\"=\"\u00e9\"\n";
    Text wide = FromUtf8(utf8);
    // FF FE is the UTF-16 byte order mark for low byte first, and the loop below writes the units
    // in that order: U+00E9 becomes E9 00. The zero bytes go in one char at a time, since
    // appending a C string would stop at them.
    std::string content = "\xFF\xFE";
    for (char16_t u : wide) {
        content += static_cast<char>(u & 0xFF);
        content += static_cast<char>(u >> 8);
    }
    RegistryStore store = RegistryStore::Parse(content, "utf16.reg");
    ASSERT_NE(store.FindValue("HKEY_LOCAL_MACHINE\\A", "N"), nullptr);
    EXPECT_EQ(store.FindValue("HKEY_LOCAL_MACHINE\\A", "N")->AsString(), u"\u00e9");
}

TEST(RegistryStore, MalformedLinesAreSkippedAndReportedOnce) {
    struct Case {
        const char* line;
        const char* reason;
    };
    // Each case breaks one rule of the format. In the hex(7) case the digits are fine, but three
    // bytes cannot make up whole UTF-16 units.
    const Case cases[] = {
        {"\"Bad\"=\"a\\nb\"", "bad escape"},
        {"\"Bad\"=\"open", "unterminated string"},
        {"\"Bad\"=\"C:\\\\dir\\", "bad escape"},  // a broken text never continues
        {"\"Bad\"=hex:0g,01", "bad hex"},
        {"\"Bad\"=hex(7):41,00,00", "bad hex: odd length for a text"},
        {"\"Bad\"=dword:", "bad dword"},
        {"\"Bad\"", "expected '='"},
        {"Bad=\"x\"", "expected '\"'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The bad line stands between two good values and is followed by another key. It is the
        // third line of the text, after the header and "Before", which is why the report below
        // says ":3:".
        std::string content = std::string("[HKEY_LOCAL_MACHINE\\A]\n\"Before\"=\"1\"\n") + c.line +
                              "\n\"After\"=dword:00000002\n[HKEY_LOCAL_MACHINE\\B]\n\"C\"=\"3\"\n";
        std::string origin = FreshOrigin("malformed");
        ::testing::internal::CaptureStderr();
        RegistryStore store = RegistryStore::Parse(content, origin);
        // The same text under the same origin must add no second report, although it is parsed
        // anew.
        RegistryStore again = RegistryStore::Parse(content, origin);
        std::string err = ::testing::internal::GetCapturedStderr();
        // The report names the line, shows its text and the forms that are accepted.
        const std::string first = origin + ":3: " + c.reason + " in: " + c.line + "\n";
        EXPECT_EQ(err.substr(0, first.size()), first) << err;
        EXPECT_NE(err.find("a value is \"Name\"=\"text\""), std::string::npos) << err;
        // The first report starts at offset 0, so a search from offset 1 finds only a repetition.
        EXPECT_EQ(err.find(origin + ":3:", 1), std::string::npos) << "reported once: " << err;
        EXPECT_EQ(store.FindValue("HKEY_LOCAL_MACHINE\\A", "Before")->AsString(), u"1");
        EXPECT_EQ(store.FindValue("HKEY_LOCAL_MACHINE\\A", "After")->AsDword(), 2u);
        EXPECT_EQ(store.FindValue("HKEY_LOCAL_MACHINE\\B", "C")->AsString(), u"3");
        // The broken value is left out altogether, not stored with the part that could be read.
        EXPECT_EQ(store.FindValue("HKEY_LOCAL_MACHINE\\A", "Bad"), nullptr);
    }
}

TEST(RegistryStore, OnlyHexDataContinuesOnTheNextLine) {
    // A backslash at the end of a comment must not swallow the next line, or "Level" would be
    // lost. Hex data does continue, with or without an indent, and also for the default value.
    RegistryStore store = RegistryStore::Parse(
        "[HKEY_LOCAL_MACHINE\\A]\n"
        "; the log folder is C:\\Logs\\\n"
        "\"Level\"=\"debug\"\n"
        "  \"Suite\"=hex(7):41,00,00,00,\\\n"
        "    42,00,00,00,00,00\n"
        "@=hex:01,\\\n"
        "02\n",
        FreshOrigin("continued"));
    ASSERT_NE(store.FindValue("HKEY_LOCAL_MACHINE\\A", "Level"), nullptr);
    EXPECT_EQ(store.FindValue("HKEY_LOCAL_MACHINE\\A", "Level")->AsString(), u"debug");
    EXPECT_EQ(store.FindValue("HKEY_LOCAL_MACHINE\\A", "Suite")->AsMultiString(),
              (std::vector<Text>{u"A", u"B"}));
    EXPECT_EQ(store.FindValue("HKEY_LOCAL_MACHINE\\A", "")->data, (Blob{1, 2}));
}

TEST(RegistryStore, ABadKeyHeaderSkipsItsValuesOnly) {
    const std::string origin = FreshOrigin("header");
    ::testing::internal::CaptureStderr();
    // The first header has an unknown root and the second lacks its closing bracket. The values
    // "x" and "y" below them must be dropped and not end up in a neighbouring key.
    RegistryStore store = RegistryStore::Parse(
        "[NOWHERE\\A]\n\"x\"=\"1\"\n[HKEY_USERS\\B\n\"y\"=\"2\"\n[HKEY_USERS\\C]\n\"z\"=\"3\"\n",
        origin);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(origin + ":1: bad key in: [NOWHERE\\A]\n  a key is [HKEY_LOCAL_MACHINE", 0),
              0u)
        << err;
    EXPECT_NE(err.find(origin + ":3: bad key in: [HKEY_USERS\\B\n"), std::string::npos) << err;
    EXPECT_EQ(store.KeyPaths(), std::vector<std::string>{"HKEY_USERS\\C"});
    EXPECT_EQ(store.FindValue("HKEY_USERS\\C", "z")->AsString(), u"3");
}

// A rewrite keeps every line it could not read, as it was, in the section it was in; reading
// the rewritten file gives the same values and the same kept lines.
TEST(RegistryStore, LinesThatCannotBeReadSurviveARewrite) {
    // Here the unreadable lines are a value before the first header, a misspelt type, a bad header
    // with the value below it, and bad hex digits.
    const std::string content =
        "; top comment\n"
        "\"Orphan\"=\"1\"\n"
        "[HKEY_LOCAL_MACHINE\\A]\n"
        "\"Good\"=\"1\"\n"
        "\"Typo\"=dwrod:00000001\n"
        "[NOWHERE\\B]\n"
        "\"UnderBadKey\"=\"2\"\n"
        "[HKEY_LOCAL_MACHINE\\C]\n"
        "\"Also\"=hex:zz\n"
        "\"Fine\"=dword:00000003\n";
    ::testing::internal::CaptureStderr();
    RegistryStore store = RegistryStore::Parse(content, FreshOrigin("kept"));
    store.SetValue("HKEY_LOCAL_MACHINE\\A", RegistryValue::String("New", u"x"));
    const std::string rewritten = store.Serialize();
    RegistryStore again = RegistryStore::Parse(rewritten, FreshOrigin("kept-again"));
    ::testing::internal::GetCapturedStderr();
    // Within a key the readable values come first and the kept lines after them, so "New" lands
    // before "Typo" and "Fine" moves ahead of "Also". The bad header is no key of its own, so it
    // and its value stay with A. The comment line is not carried over.
    EXPECT_EQ(rewritten,
              "Windows Registry Editor Version 5.00\n"
              "\"Orphan\"=\"1\"\n"
              "\n[HKEY_LOCAL_MACHINE\\A]\n"
              "\"Good\"=\"1\"\n"
              "\"New\"=\"x\"\n"
              "\"Typo\"=dwrod:00000001\n"
              "[NOWHERE\\B]\n"
              "\"UnderBadKey\"=\"2\"\n"
              "\n[HKEY_LOCAL_MACHINE\\C]\n"
              "\"Fine\"=dword:00000003\n"
              "\"Also\"=hex:zz\n");
    EXPECT_EQ(again.Serialize(), rewritten);
    EXPECT_EQ(again.FindValue("HKEY_LOCAL_MACHINE\\C", "Fine")->AsDword(), 3u);
    // Keeping the line as text does not make it a value that a lookup could find.
    EXPECT_EQ(again.FindValue("HKEY_LOCAL_MACHINE\\A", "Typo"), nullptr);
    // A key removed since takes its kept lines to the end of the file.
    again.DeleteKey("HKEY_LOCAL_MACHINE\\A");
    // The three lines kept with A now follow those of C after a blank line, in their old order.
    const std::string shorter = again.Serialize();
    EXPECT_NE(shorter.find("\"Fine\"=dword:00000003\n\"Also\"=hex:zz\n\n\"Typo\"=dwrod:00000001\n"
                           "[NOWHERE\\B]\n\"UnderBadKey\"=\"2\"\n"),
              std::string::npos)
        << shorter;
}

TEST(RegistryStore, KeysNestAndCompareIgnoringCase) {
    RegistryStore store;
    store.CreateKey("HKEY_CLASSES_ROOT\\CLSID\\{A}\\LocalServer32");
    // The other case of "clsid" must lead to the same key, so that {A} and {B} become neighbours.
    store.CreateKey("HKEY_CLASSES_ROOT\\clsid\\{B}");
    // This name begins with "CLSID" but is a separate key. A comparison of bare text prefixes
    // would list it as a child or delete it together with CLSID.
    store.CreateKey("HKEY_CLASSES_ROOT\\CLSID Other");
    // CLSID was not created by itself; it exists because keys lie below it.
    EXPECT_TRUE(store.KeyExists("hkey_classes_root\\CLSID"));
    EXPECT_TRUE(store.KeyExists("HKCR\\CLSID\\{a}\\"));
    EXPECT_FALSE(store.KeyExists("HKEY_CLASSES_ROOT\\CLS"));
    EXPECT_EQ(store.SubKeyNames("HKEY_CLASSES_ROOT\\CLSID"),
              (std::vector<std::string>{"{A}", "{B}"}));
    EXPECT_EQ(store.SubKeyNames("HKEY_CLASSES_ROOT"),
              (std::vector<std::string>{"CLSID", "CLSID Other"}));
    EXPECT_TRUE(store.DeleteKey("HKEY_CLASSES_ROOT\\CLSID"));
    EXPECT_FALSE(store.KeyExists("HKEY_CLASSES_ROOT\\CLSID\\{A}\\LocalServer32"));
    EXPECT_TRUE(store.KeyExists("HKEY_CLASSES_ROOT\\CLSID Other"));
    // A path with an unknown root is ignored, as the list of keys below shows.
    store.SetValue("NOROOT\\X", RegistryValue::Dword("n", 1));
    EXPECT_EQ(store.KeyPaths(), std::vector<std::string>{"HKEY_CLASSES_ROOT\\CLSID Other"});
}

TEST(RegistryStore, SaveReplacesTheFileAtomically) {
    testing::TempEnvironment env;
    // Neither folder exists yet, so Save has to create both before it can write.
    std::string path = env.Root() + "/new/folder/registry.reg";
    RegistryStore store;
    store.SetValue(kKey, RegistryValue::String("Name", u"value"));
    ASSERT_TRUE(store.Save(path));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read and write the file, whatever the umask would have allowed others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    bool ok = false;
    RegistryStore loaded = RegistryStore::Load(path, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(loaded.FindValue(kKey, "Name")->AsString(), u"value");
    for (const auto& entry : std::filesystem::directory_iterator(env.Root() + "/new/folder")) {
        EXPECT_EQ(entry.path().filename(), "registry.reg");  // no temporary file is left
    }
    // The parent of the new path is a plain file, so no folder can be made there and Save has to
    // return false.
    std::ofstream(env.Root() + "/plain-file") << "x";
    EXPECT_FALSE(store.Save(env.Root() + "/plain-file/inside-a-file"));
}

TEST(RegistryStore, MissingFileIsEmptyAndUpdateCreatesIt) {
    testing::TempEnvironment env;
    EXPECT_EQ(RegistryStore::DefaultPath(), env.RegistryFile());
    // Starts as false so that Load has to set it: a missing file counts as an empty store and not
    // as an error.
    bool ok = false;
    EXPECT_TRUE(RegistryStore::Load(env.RegistryFile(), &ok).KeyPaths().empty());
    EXPECT_TRUE(ok);
    ASSERT_TRUE(RegistryStore::Update([](RegistryStore& s) {
        s.SetValue(kKey, RegistryValue::Dword("n", 7));
        return true;
    }));
    // The second update has to start from what the first one saved. If it began with an empty
    // store, "n" would be gone at the end.
    ASSERT_TRUE(RegistryStore::Update([](RegistryStore& s) {
        s.SetValue(kKey, RegistryValue::Dword("m", 8));
        return true;
    }));
    RegistryStore loaded = RegistryStore::Load(env.RegistryFile());
    EXPECT_EQ(loaded.FindValue(kKey, "n")->AsDword(), 7u);
    EXPECT_EQ(loaded.FindValue(kKey, "m")->AsDword(), 8u);
}

TEST(RegistryStore, DefaultPathFollowsTheConfigHome) {
    testing::TempEnvironment env;
    // With this variable gone, the path is derived from the config home.
    unsetenv("HALYARD_REGISTRY");
    EXPECT_EQ(RegistryStore::DefaultPath(), env.ConfigHome() + "/Norvane/Tidewell/registry.reg");
}

}  // namespace
}  // namespace halyard
