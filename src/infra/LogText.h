// What a log record may hold of outside texts: control characters written escaped, so a text
// with a line break or a terminal escape cannot forge a record or a screen, and the values of
// settings that are secrets replaced by their length.
#pragma once

#include <string>
#include <string_view>

#include "platform/Text.h"

namespace halyard::log {

// `message` with every control character written as an escape: "\n", "\r", "\t" for those
// three, "\xHH" for the other C0 characters and DEL, "\u0080".."\u009f" for the C1 characters
// of UTF-8. A backslash and every other byte stay as they are. Returns the message unchanged
// (no copy is made beyond the result) when it holds none.
std::string EscapeControlCharacters(std::string_view message);

// True when the name of a setting says its value is a secret: it holds "password", "passwd",
// "passphrase", "secret", "token" or "credential" in any letter case, or one of its words (split
// at letter-case changes, digits and other characters) is "pin" or "pwd".
bool IsSecretSettingKey(std::u16string_view key);

// The form of a setting's value that a log record may hold: the value itself, or for a secret
// key "(secret, N characters)".
Text SettingValueForLog(std::u16string_view key, const Text& value);

}  // namespace halyard::log
