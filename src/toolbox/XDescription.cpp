/*
 * Turns item data into short display texts: one helper cuts a text to its first line, the other
 * writes a date-time the way the user's locale does, borrowing that locale for the calling thread.
 */
#include <locale.h>
#include <clocale>

#include "toolbox/XDescription_p.h"

namespace halyard::detail {
namespace {

bool IsControl(char16_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The user's default locale, made once; (locale_t)0 when the environment names none that exists.
locale_t UserLocale() {
    static const locale_t userLocale = newlocale(LC_ALL_MASK, "", locale_t(nullptr));
    return userLocale;
}

}  // namespace

Text FirstLine(std::u16string_view text) {
    size_t begin = 0;
    while (begin < text.size() && IsControl(text[begin])) {
        ++begin;
    }
    size_t end = begin;
    while (end < text.size() && !IsControl(text[end])) {
        ++end;
    }
    return Text(text.substr(begin, end - begin));
}

Text FormatInUserLocale(const CDateTime& dt, const char* format) {
    if (!dt.IsValid()) {
        return Text();
    }
    // 14:05:37 becomes 14:05:00 in the output.
    CDateTime minutes(dt.GetYear(), dt.GetMonth(), dt.GetDay(), dt.GetHour(), dt.GetMinute(), 0);
    locale_t user = UserLocale();
    // The thread's former locale comes back here for the restore below; without a user locale,
    // Format runs under the current one.
    locale_t previous = user ? uselocale(user) : locale_t(nullptr);
    Text result = minutes.Format(format);
    if (user) {
        uselocale(previous);
    }
    return result;
}

}  // namespace halyard::detail
