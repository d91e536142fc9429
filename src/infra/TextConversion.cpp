/*
 * Converts between UTF-16 text and bytes, through the platform's UTF-8 functions or one character
 * at a time for the single-byte code pages. The constructors keep the given form as it is and
 * derive the other with ToWide or ToNarrow. Those two choose the route with IsUtf8 and
 * IsSingleByte, and a page that neither accepts fails with an empty result.
 */
#include "infra/TextConversion.h"

namespace halyard {

namespace {

// Windows-1252 at 0x80..0x9F; the five unassigned bytes map to the same C1 control code.
constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool IsUtf8(int codePage) {
    return codePage == CP_LOCALE || codePage == CP_ACP || codePage == CP_UTF8;
}

bool IsSingleByte(int codePage) {
    return codePage == CP_ASCII || codePage == CP_WINDOWS_1252 || codePage == CP_LATIN1;
}

char16_t ByteToWide(uint8_t b, int codePage) {
    if (b < 0x80) {
        return b;
    }
    if (codePage == CP_ASCII) {
        return u'?';
    }
    // The table covers just these 32 bytes: 0x85 reads entry 5 and gives 0x2026. From 0xA0 up the
    // byte value is the character code.
    if (codePage == CP_WINDOWS_1252 && b < 0xA0) {
        return kWindows1252High[b - 0x80];
    }
    return b;
}

char WideToByte(char16_t u, int codePage) {
    if (u < 0x80) {
        return static_cast<char>(u);
    }
    if (codePage == CP_ASCII) {
        return '?';
    }
    if (codePage == CP_WINDOWS_1252) {
        // Searches the same table backwards, so 0x2026 is found at 5 and becomes 0x85 again.
        for (int i = 0; i < 32; ++i) {
            if (kWindows1252High[i] == u) {
                return static_cast<char>(0x80 + i);
            }
        }
        // A code in this range that the table lacks, such as 0x0085, cannot keep its value: byte
        // 0x85 would read back as 0x2026.
        if (u >= 0x80 && u < 0xA0) {
            return '?';
        }
    }
    return u <= 0xFF ? static_cast<char>(u) : '?';
}

}  // namespace

bool TextConversion::ToWide(std::string_view narrow, int codePage, Text& out) {
    out.clear();
    if (IsUtf8(codePage)) {
        out = FromUtf8(narrow);
        return true;
    }
    if (!IsSingleByte(codePage)) {
        return false;
    }
    out.reserve(narrow.size());
    for (char c : narrow) {
        out.push_back(ByteToWide(static_cast<uint8_t>(c), codePage));
    }
    return true;
}

bool TextConversion::ToNarrow(std::u16string_view wide, int codePage, std::string& out) {
    out.clear();
    if (IsUtf8(codePage)) {
        out = ToUtf8(wide);
        return true;
    }
    if (!IsSingleByte(codePage)) {
        return false;
    }
    out.reserve(wide.size());
    for (size_t i = 0; i < wide.size(); ++i) {
        char16_t u = wide[i];
        // The length is tested before wide[i + 1] is read. A high surrogate at the end, or without
        // a low one after it, goes through WideToByte alone and gives its own "?".
        bool pair = u >= 0xD800 && u <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
                    wide[i + 1] <= 0xDFFF;
        if (pair) {
            ++i;  // one character beyond the code page: one "?"
            out += '?';
            continue;
        }
        out += WideToByte(u, codePage);
    }
    return true;
}

// A string_view must not be built from a null pointer, so null becomes an empty view.
TextConversion::TextConversion(const char* narrow, int codePage)
    : TextConversion(narrow ? std::string_view(narrow) : std::string_view(), codePage) {}

TextConversion::TextConversion(std::string_view narrow, int codePage) : m_narrow(narrow) {
    // For an unknown code page m_wide stays empty while m_narrow still holds the input.
    ToWide(narrow, codePage, m_wide);
}

TextConversion::TextConversion(const char16_t* wide, int codePage)
    : TextConversion(wide ? std::u16string_view(wide) : std::u16string_view(), codePage) {}

TextConversion::TextConversion(std::u16string_view wide, int codePage) : m_wide(wide) {
    ToNarrow(wide, codePage, m_narrow);
}

}  // namespace halyard
