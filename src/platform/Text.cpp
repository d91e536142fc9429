/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, and builds comparison, cutting,
 * number parsing and printf-style formatting around that. Both directions decode a sequence, check
 * it, and hand the resulting code point to an append helper for the other encoding; bad input
 * becomes a replacement character, so decoding carries on to the end. Case folding touches ASCII
 * letters alone and keeps lengths unchanged. The functions share no mutable state.
 */
#include "platform/Text.h"

#include <cstdarg>
#include <cstdio>
#include <limits>

namespace halyard {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Does no checking of its own: the caller must pass a code point up to 0x10FFFF that is not a
// surrogate. ToUtf8 ensures this by replacing unpaired surrogates first.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void AppendUtf16(Text& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // The 20 bits left after the subtraction are split into two halves of 10. For 0x1F600 that
        // leaves 0xF600, giving the units 0xD83D and 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

char16_t FoldUpper(char16_t c) { return (c >= u'a' && c <= u'z') ? c - (u'a' - u'A') : c; }
char16_t FoldLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? c + (u'a' - u'A') : c; }

}  // namespace

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t u = text[i];
        // The bounds test comes before the look at the next unit, so a high surrogate at the very
        // end falls through to the replacement branch.
        if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                          (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            AppendUtf8(out, cp);
            // The low half was used as well, so it is stepped over here in addition to the loop's
            // own step.
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

Text FromUtf8(std::string_view s) {
    Text out;
    // Enough for the whole result, since no sequence yields more units than it has bytes: four
    // bytes become two units.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        // The length stays 0 for a byte that cannot start a sequence, such as a stray continuation
        // byte or 0xFF, and that marks it as bad below.
        int len = 0;
        char32_t cp = 0;
        // Smallest code point that needs this many bytes; anything lower is an overlong form, such
        // as C0 80 for zero.
        char32_t min = 0;
        if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        bool ok = len > 0 && i + len <= s.size();
        for (int k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (cc & 0x3F);
            }
        }
        // The bit pattern alone admits overlong forms, values above 0x10FFFF and encoded
        // surrogates, so the decoded value is checked too.
        if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
            ok = false;
        }
        if (!ok) {
            out.push_back(static_cast<char16_t>(kReplacement));
            // Moves past the lead byte only, so an ordinary character that interrupted the
            // sequence is kept: E2 82 41 gives one replacement and then "A".
            ++i;
            // Skip the continuation bytes of the broken sequence so that one bad sequence gives
            // one replacement.
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
                ++i;
            }
            continue;
        }
        AppendUtf16(out, cp);
        i += len;
    }
    return out;
}

// Folding to lower case affects the order as well as equality: "_" (0x5F) sorts before "A", which
// compares as 0x61. Units are compared, not code points, so a surrogate pair sorts before U+FFFD.
// When one text is a prefix of the other, the shorter comes first.
int CompareNoCase(std::u16string_view a, std::u16string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        char16_t x = FoldLower(a[i]);
        char16_t y = FoldLower(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

Text ToUpperAscii(std::u16string_view text) {
    Text out(text);
    for (auto& c : out) {
        c = FoldUpper(c);
    }
    return out;
}

Text ToLowerAscii(std::u16string_view text) {
    Text out(text);
    for (auto& c : out) {
        c = FoldLower(c);
    }
    return out;
}

Text CutText(std::u16string_view text, std::ptrdiff_t count) {
    if (count <= 0) {
        return Text();
    }
    size_t n = static_cast<size_t>(count);
    if (n >= text.size()) {
        return Text(text);
    }
    // Both indexes are in range, as n is at least 1 and below the size here. For "a" followed by a
    // surrogate pair, a count of 2 returns just "a".
    if (IsHighSurrogate(text[n - 1]) && IsLowSurrogate(text[n])) {
        --n;
    }
    return Text(text.substr(0, n));
}

bool IsValidUtf8(std::string_view bytes) {
    // FromUtf8 replaces every broken sequence; a replacement never encodes back to the bytes it
    // replaced.
    return ToUtf8(FromUtf8(bytes)) == bytes;
}

Text ToText(long long value) { return FromUtf8(std::to_string(value)); }

long long TextToInt(std::u16string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' ||
                               text[i] == u'\r' || text[i] == u'\v' || text[i] == u'\f')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    constexpr long long kMax = std::numeric_limits<long long>::max();
    long long value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        int digit = text[i] - u'0';
        // Tests before multiplying, because signed overflow is undefined. With 922337203685477580
        // so far, a digit 7 still fits and an 8 does not.
        if (value > (kMax - digit) / 10) {
            overflow = true;
            break;
        }
        value = value * 10 + digit;
    }
    if (overflow) {
        // The smallest value also arrives here, since its magnitude is one above the maximum;
        // saturating returns it exactly.
        return negative ? std::numeric_limits<long long>::min() : kMax;
    }
    return negative ? -value : value;
}

namespace detail {

std::string FormatRaw(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so a second pass over the same arguments needs its own
    // copy. Each return path has to end that copy.
    va_list copy;
    va_copy(copy, args);
    char stack[512];
    int needed = std::vsnprintf(stack, sizeof stack, format, args);
    va_end(args);
    std::string out;
    if (needed < 0) {
        va_end(copy);
        return out;
    }
    // The reported length leaves out the terminating NUL, so 511 characters fit the stack buffer
    // and 512 take the second pass.
    if (static_cast<size_t>(needed) < sizeof stack) {
        out.assign(stack, static_cast<size_t>(needed));
    } else {
        // One extra byte gives vsnprintf room for its NUL; the second resize drops it from the
        // result.
        out.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(out.data(), out.size(), format, copy);
        out.resize(static_cast<size_t>(needed));
    }
    va_end(copy);
    return out;
}

}  // namespace detail
}  // namespace halyard
