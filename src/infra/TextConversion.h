// A text held in both forms, the engine's wide Text and a narrow byte string in a code page.
#pragma once

#include <string>
#include <string_view>

#include "platform/Text.h"

namespace halyard {

// Code pages. The current locale (-1) and the ANSI code page (0) are UTF-8 on this host.
enum CodePage : int {
    CP_LOCALE = -1,
    CP_ACP = 0,
    CP_ASCII = 20127,
    CP_WINDOWS_1252 = 1252,
    CP_LATIN1 = 28591,
    CP_UTF8 = 65001,
};

class TextConversion {
public:
    // From a narrow text: the wide copy is its conversion. A null text or a failed conversion
    // (unknown code page) gives empty copies of what could not be made.
    TextConversion(const char* narrow, int codePage = CP_LOCALE);
    TextConversion(std::string_view narrow, int codePage = CP_LOCALE);
    // From a wide text: the narrow copy is its conversion; characters that the code page lacks
    // become "?".
    TextConversion(const char16_t* wide, int codePage = CP_LOCALE);
    TextConversion(std::u16string_view wide, int codePage = CP_LOCALE);

    const std::string& Narrow() const { return m_narrow; }
    const Text& Wide() const { return m_wide; }

    // The conversions themselves. False for an unknown code page (`out` then empty).
    static bool ToWide(std::string_view narrow, int codePage, Text& out);
    static bool ToNarrow(std::u16string_view wide, int codePage, std::string& out);

private:
    std::string m_narrow;
    Text m_wide;
};

}  // namespace halyard
