/*
 * Checks an exception that carries a list of error records and prints each as one line of fields
 * separated by bars. The raising place creates the first record, and places that catch and rethrow
 * add theirs behind it. The last test covers the helpers that shorten file paths and function
 * signatures for these lines.
 */
#include "infra/WdxException.h"

#include <gtest/gtest.h>

#include "platform/HResult.h"

namespace halyard {
namespace {

TEST(WdxException, OneRecordGivesOneLine) {
    // The printed order differs from the argument order: severity, code, platform message, own
    // message, file, function, line. The platform message stays empty here, but its separators
    // remain.
    CWdxException e(3, u"CapabilityManagerProxy", u"CCapabilityManagerProxy::Initialize", 60, 0,
                    u"Failed to initialize");
    EXPECT_EQ(e.GetText(),
              u"WDX (3) | 0 |  | Failed to initialize | CapabilityManagerProxy | "
              u"CCapabilityManagerProxy::Initialize | 60\r\n");
}

TEST(WdxException, SeverityNamesCodesAndPlatformMessages) {
    struct Case {
        int32_t severity;
        int32_t code;
        const char16_t* line;
    };
    // Only severity 1 looks up a platform message, so E_INVALIDARG under severity 3 has none, and
    // a code without a known message leaves the field empty. Codes print as signed decimals,
    // E_FAIL as -2147467259. Severities outside 0 to 4 get the handler error label with their
    // number.
    const Case cases[] = {
        {0, 1, u"Default (0) | 1 |  | m | f | F | 1\r\n"},
        {1, 2, u"Win32 (1) | 2 | No such file or directory | m | f | F | 1\r\n"},
        {1, E_FAIL, u"Win32 (1) | -2147467259 | Unspecified error | m | f | F | 1\r\n"},
        {1, 0x7FFF0000, u"Win32 (1) | 2147418112 |  | m | f | F | 1\r\n"},
        {2, -1, u"STL (2) | -1 |  | m | f | F | 1\r\n"},
        {3, E_INVALIDARG, u"WDX (3) | -2147024809 |  | m | f | F | 1\r\n"},
        {4, 0, u"User (4) | 0 |  | m | f | F | 1\r\n"},
        {7, 0, u"ERROR IN EXCEPTION HANDLER (7) | 0 |  | m | f | F | 1\r\n"},
        {-1, 0, u"ERROR IN EXCEPTION HANDLER (-1) | 0 |  | m | f | F | 1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.severity);
        EXPECT_EQ(CWdxException(c.severity, u"f", u"F", 1, c.code, u"m").GetText(), c.line);
    }
}

// Must stay above Outer: the test expects the second record to have the higher line number. The
// function names are checked too.
void Inner() {
    WDX_THROW(WDX_SEVERITY_WDX, 5, u"inner failure");
}

void Outer() {
    try {
        Inner();
    } catch (CWdxException& e) {
        WDX_ADD_ERROR(e, WDX_SEVERITY_USER, -7, u"outer context");
        throw;
    }
}

TEST(WdxException, ACatchingPlaceAddsItsRecordAfterTheRaisingOne) {
    try {
        Outer();
        FAIL() << "no exception";
    } catch (const CWdxException& e) {
        ASSERT_EQ(e.GetErrors().size(), 2u);
        const CWdxErrorRecord& first = e.GetErrors()[0];
        EXPECT_EQ(first.message, u"inner failure");
        EXPECT_EQ(first.sourceFile, u"WdxException_test");
        EXPECT_EQ(first.function, u"Inner");
        EXPECT_GT(first.line, 0);
        EXPECT_EQ(e.GetErrors()[1].function, u"Outer");
        EXPECT_GT(e.GetErrors()[1].line, first.line);
        Text text = e.GetText();
        size_t firstLine = text.find(u"\r\n");
        ASSERT_NE(firstLine, Text::npos);
        // Uses the recorded line number, so edits higher up in the file do not break the
        // comparison.
        EXPECT_EQ(
            text.substr(0, firstLine),
            u"WDX (3) | 5 |  | inner failure | WdxException_test | Inner | " + ToText(first.line));
        EXPECT_TRUE(text.substr(firstLine + 2).starts_with(u"User (4) | -7 |  | outer context"));
        EXPECT_TRUE(text.ends_with(u"\r\n"));
        // A copy must carry both records, not just the first.
        CWdxException copy = e;
        EXPECT_EQ(copy.GetText(), text);
    }
}

TEST(WdxException, NamesOfTheRaisingPlace) {
    // Both kinds of slash end a folder, and the extension is dropped. A name without extension and
    // an empty path pass through.
    const std::pair<const char*, const char16_t*> files[] = {
        {"src/infra/CapabilityManagerProxy.cpp", u"CapabilityManagerProxy"},
        {"/abs/path/SyncSession.h", u"SyncSession"},
        {"C:\\src\\Win.cpp", u"Win"},
        {"NoExtension", u"NoExtension"},
        {"", u""},
    };
    for (const auto& [path, base] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(detail::SourceBaseName(path), base);
    }
    // Return type, parameters and namespaces go, while the class stays. The harder cases have
    // spaces and commas inside template arguments, parentheses within the parameter list, and
    // operator(), whose own parentheses belong to the name.
    const std::pair<const char*, const char16_t*> functions[] = {
        {"bool halyard::CCapabilityManagerProxy::Initialize(int)",
         u"CCapabilityManagerProxy::Initialize"},
        {"halyard::CSession::CSession(const Text&)", u"CSession::CSession"},
        {"std::vector<std::pair<int, int> > halyard::X::Items() const", u"X::Items"},
        {"void {anonymous}::Helper()", u"Helper"},
        {"void halyard::{anonymous}::Helper(int (*)(int))", u"Helper"},
        {"int main()", u"main"},
        {"void halyard::CFunctor::operator()(int)", u"CFunctor::operator()"},
    };
    for (const auto& [pretty, name] : functions) {
        SCOPED_TRACE(pretty);
        EXPECT_EQ(detail::QualifiedFunctionName(pretty), name);
    }
}

}  // namespace
}  // namespace halyard
