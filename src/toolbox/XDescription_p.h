// Helpers shared by the short descriptions of the item classes.
#pragma once

#include <string_view>

#include "platform/Text.h"
#include "toolbox/VariantTime.h"

namespace halyard::detail {

// The text after any leading control characters (U+0000-U+001F, U+007F-U+009F), cut before the
// next one: the first line of a multi-line text.
Text FirstLine(std::u16string_view text);

// dt's year, month, day, hour and minute (seconds 0) formatted by strftime under the user's
// default locale (the environment's LANG/LC_* settings), at most 255 characters. The locale is
// switched for the calling thread only, for the time of the call. Empty when dt is not valid.
Text FormatInUserLocale(const CDateTime& dt, const char* format);

}  // namespace halyard::detail
