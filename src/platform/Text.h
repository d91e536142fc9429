// Text: the engine's type for every text that is data (item values, LUIDs, GUIDs, DIDs, anchors,
// settings, database values), and the one module that converts between it and UTF-8.
//
// Log messages, paths and the wire use UTF-8 std::string. Conversions never fail: invalid input
// sequences are replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace halyard {

using Text = std::u16string;
using Blob = std::vector<uint8_t>;

// UTF-16 -> UTF-8. Unpaired surrogates become U+FFFD.
std::string ToUtf8(std::u16string_view text);
// UTF-8 -> UTF-16. Invalid, overlong or truncated sequences become U+FFFD (one per bad byte run).
Text FromUtf8(std::string_view utf8);
// True when `bytes` is well-formed UTF-8 (no invalid, overlong, truncated or surrogate
// sequences), so FromUtf8 keeps every character of it.
bool IsValidUtf8(std::string_view bytes);

// Comparison that folds only the letters A-Z/a-z; every other unit compares by value.
// Returns <0, 0 or >0 like strcmp.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
// A-Z folding of one text (other units unchanged).
Text ToUpperAscii(std::u16string_view text);
Text ToLowerAscii(std::u16string_view text);

// The first `count` UTF-16 units of `text`, one fewer when the cut would fall between the two
// halves of a surrogate pair (the pair is dropped whole). count <= 0 gives an empty text.
Text CutText(std::u16string_view text, std::ptrdiff_t count);

// Decimal conversions between numbers and Text.
Text ToText(long long value);
// Parses a leading optional sign and decimal digits, like wcstol/_wtoi: leading blanks skipped,
// parsing stops at the first non-digit, no digits gives 0. Saturates on overflow.
long long TextToInt(std::u16string_view text);

namespace detail {
// Holds the printf argument form of one formatting argument. Texts are converted to UTF-8 and
// live as long as the holder (the full expression of the Format call).
struct FmtText {
    std::string utf8;
    const char* get() const { return utf8.c_str(); }
};
inline FmtText FmtArg(const Text& t) {
    return FmtText{ToUtf8(t)};
}
inline FmtText FmtArg(std::u16string_view t) {
    return FmtText{ToUtf8(t)};
}
inline FmtText FmtArg(const char16_t* t) {
    return FmtText{t ? ToUtf8(t) : std::string()};
}
inline const char* FmtArg(const std::string& s) {
    return s.c_str();
}
inline FmtText FmtArg(std::string_view s) {
    return FmtText{std::string(s)};
}
inline const char* FmtArg(const char* s) {
    return s ? s : "(null)";
}
inline FmtText FmtArg(char16_t* t) {
    return FmtArg(static_cast<const char16_t*>(t));
}
inline const char* FmtArg(char* s) {
    return FmtArg(static_cast<const char*>(s));
}
template <class T>
requires(std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, void*> ||
         std::is_same_v<T, const void*>) T FmtArg(T v) {
    return v;
}
inline const char* Unwrap(const FmtText& t) {
    return t.get();
}
template <class T>
T Unwrap(T v) {
    return v;
}
std::string FormatRaw(const char* format, ...);
template <class... A>
std::string FormatHeld(const char* format, const A&... held) {
    return FormatRaw(format, Unwrap(held)...);
}
}  // namespace detail

// printf-style formatting into UTF-8. Text arguments are accepted for %s and converted to UTF-8;
// numbers follow the C library's rules, so the caller matches the conversion to the argument type
// (%d for int32_t, %lld for long long, %f for double, %u/%X for uint32_t).
template <class... A>
std::string Format(const char* format, const A&... args) {
    return detail::FormatHeld(format, detail::FmtArg(args)...);
}
// The same, giving a Text.
template <class... A>
Text FormatText(const char* format, const A&... args) {
    return FromUtf8(Format(format, args...));
}

// Literal helper: u"..." is already Text; this turns a UTF-8 literal or string into Text.
inline Text T(std::string_view utf8) {
    return FromUtf8(utf8);
}

}  // namespace halyard
