/*
 * Collects error records and prints them as text, with helpers that shorten the file and function
 * names stored in them. The constructor adds the first record, code that catches the exception can
 * append its own with AddError, and GetText prints them in that order. SourceBaseName and
 * QualifiedFunctionName turn __FILE__ and __PRETTY_FUNCTION__ into the short names that the macros
 * pass on.
 */
#include "infra/WdxException.h"

#include <cstring>
#include <string_view>

#include "platform/ErrorText.h"

namespace halyard {

namespace {

const char* SeverityName(int32_t severity) {
    switch (severity) {
        case WDX_SEVERITY_DEFAULT:
            return "Default";
        case WDX_SEVERITY_WIN32:
            return "Win32";
        case WDX_SEVERITY_STL:
            return "STL";
        case WDX_SEVERITY_WDX:
            return "WDX";
        case WDX_SEVERITY_USER:
            return "User";
        default:
            return "ERROR IN EXCEPTION HANDLER";
    }
}

}  // namespace

CWdxException::CWdxException(int32_t severity, Text sourceFile, Text function, int32_t line,
                             int32_t code, Text message) {
    m_errors.push_back(CWdxErrorRecord{severity, code, std::move(message), std::move(sourceFile),
                                       std::move(function), line});
}

CWdxException::~CWdxException() = default;

void CWdxException::AddError(int32_t severity, Text sourceFile, Text function, int32_t line,
                             int32_t code, Text message) noexcept {
    // An exception leaving this noexcept function would end the program while the caught error is
    // still being handled.
    try {
        m_errors.push_back(CWdxErrorRecord{severity, code, std::move(message),
                                           std::move(sourceFile), std::move(function), line});
    } catch (...) {
        // push_back gives the strong guarantee: the list is as it was.
    }
}

Text CWdxException::GetText() const {
    Text text;
    for (const CWdxErrorRecord& e : m_errors) {
        text += FromUtf8(Format("%s (%d) | %d | ", SeverityName(e.severity), e.severity, e.code));
        // Other severities leave this column blank, so the seven columns keep their places: "WDX
        // (3) | 5 |  | msg | File | Func | 12".
        if (e.severity == WDX_SEVERITY_WIN32) {
            text += FromUtf8(ErrorText(e.code));
        }
        text += u" | ";
        text += e.message;
        text += u" | ";
        text += e.sourceFile;
        text += u" | ";
        text += e.function;
        text += u" | ";
        text += ToText(e.line);
        text += u"\r\n";
    }
    return text;
}

namespace detail {

Text SourceBaseName(const char* path) {
    std::string_view p = path ? path : "";
    // The folders go first, so a dot in a folder name is not taken for the extension.
    size_t slash = p.find_last_of("/\\");
    if (slash != std::string_view::npos) {
        p.remove_prefix(slash + 1);
    }
    size_t dot = p.rfind('.');
    // Cuts the last extension only, so "a.test.cpp" gives "a.test". A name whose only dot comes
    // first is kept whole.
    if (dot != std::string_view::npos && dot > 0) {
        p = p.substr(0, dot);
    }
    return FromUtf8(p);
}

Text QualifiedFunctionName(const char* prettyFunction) {
    std::string_view f = prettyFunction ? prettyFunction : "";
    // The parameter list is the first "(" outside template brackets; the name starts after the
    // last blank outside template brackets before it (the return type ends there).
    size_t start = 0;
    size_t end = f.size();
    int depth = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        char c = f[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>' && depth > 0) {
            // Requiring a positive depth keeps the ">" of "operator->" from making it negative.
            --depth;
        } else if (depth == 0 && c == ' ') {
            // Later blanks replace earlier ones: in "const char* halyard::F(int)" the name starts
            // at "halyard". The blank in "std::map<int, int>" is passed over at depth 1.
            start = i + 1;
        } else if (depth == 0 && c == '(') {
            // "operator()" keeps its own parentheses.
            if (f.substr(0, i).ends_with("operator") && f.substr(i).starts_with("()")) {
                // Steps onto the ")"; the loop's own increment then reaches the "(" of the
                // parameter list.
                ++i;
                continue;
            }
            end = i;
            break;
        }
    }
    std::string_view name = f.substr(start, end - start);
    // Prefixes are removed in this order, so "halyard::{anonymous}::F" becomes "F", while
    // "halyard::log::F" keeps "log::F".
    for (std::string_view prefix : {"halyard::", "{anonymous}::", "(anonymous namespace)::"}) {
        while (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
        }
    }
    return FromUtf8(name);
}

}  // namespace detail

}  // namespace halyard
