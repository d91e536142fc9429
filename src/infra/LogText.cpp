/*
 * Prepares text for the log: control characters become visible escapes, and the value of a setting
 * whose key looks secret is replaced by its length. SettingValueForLog relies on
 * IsSecretSettingKey, which searches the whole key for telltale parts and then checks the separate
 * words that Words cuts from it. Escaping and masking are independent, so a value returned
 * unmasked has not been escaped.
 */
#include "infra/LogText.h"

#include <array>
#include <vector>

namespace halyard::log {

namespace {

bool NeedsEscape(std::string_view message, size_t i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and would pass
    // the test for values below 0x20.
    const auto c = static_cast<unsigned char>(message[i]);
    if (c < 0x20 || c == 0x7F) {
        return true;
    }
    // U+0080..U+009F is C2 80..C2 9F in UTF-8.
    return c == 0xC2 && i + 1 < message.size() &&
           static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(message[i + 1]) <= 0x9F;
}

const char kHex[] = "0123456789abcdef";

// The words of a key: runs of letters split where a lower-case letter is followed by an
// upper-case one ("SimPin" -> sim, pin) and before the last capital of a capital run that goes
// on in lower case ("PINCode" -> pin, code); everything else separates words.
std::vector<Text> Words(std::u16string_view key) {
    auto upper = [](char16_t c) { return c >= u'A' && c <= u'Z'; };
    auto lower = [](char16_t c) { return c >= u'a' && c <= u'z'; };
    std::vector<Text> words;
    Text word;
    for (size_t i = 0; i < key.size(); ++i) {
        const char16_t c = key[i];
        // Digits and punctuation end a word, so "pin2" yields "pin".
        if (!upper(c) && !lower(c)) {
            if (!word.empty()) {
                words.push_back(ToLowerAscii(word));
                word.clear();
            }
            continue;
        }
        // In "userPINCode" the P splits because a lower-case r precedes it, and the C because it
        // follows a capital and precedes a lower-case o: user, pin, code.
        const bool split =
            !word.empty() && upper(c) &&
            (lower(word.back()) || (i + 1 < key.size() && lower(key[i + 1]) && upper(word.back())));
        if (split) {
            words.push_back(ToLowerAscii(word));
            word.clear();
        }
        word.push_back(c);
    }
    if (!word.empty()) {
        words.push_back(ToLowerAscii(word));
    }
    return words;
}

}  // namespace

std::string EscapeControlCharacters(std::string_view message) {
    size_t first = 0;
    while (first < message.size() && !NeedsEscape(message, first)) {
        ++first;
    }
    // Most of the work is avoided for a message without control characters: it is copied as it is.
    if (first == message.size()) {
        return std::string(message);
    }
    std::string out(message.substr(0, first));
    out.reserve(message.size() + 16);
    for (size_t i = first; i < message.size(); ++i) {
        if (!NeedsEscape(message, i)) {
            out.push_back(message[i]);
            continue;
        }
        const auto c = static_cast<unsigned char>(message[i]);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0xC2: {
                const auto next = static_cast<unsigned char>(message[++i]);
                out += "\\u00";
                out.push_back(kHex[next >> 4]);
                out.push_back(kHex[next & 0xF]);
                break;
            }
            default:
                // Other control bytes get two hex digits, for example 0x1B as "\x1b".
                out += "\\x";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

bool IsSecretSettingKey(std::u16string_view key) {
    static const std::array<std::u16string_view, 6> kParts = {
        u"password", u"passwd", u"passphrase", u"secret", u"token", u"credential"};
    const Text folded = ToLowerAscii(key);
    // These parts count anywhere in the key and in any ASCII case, so "AccessTokenId" is secret.
    for (std::u16string_view part : kParts) {
        if (folded.find(part) != Text::npos) {
            return true;
        }
    }
    // The short names must be whole words, as "pin" also occurs inside "mapping". Words needs the
    // original key, because the folded one has lost the capitals that mark the splits.
    for (const Text& word : Words(key)) {
        if (word == u"pin" || word == u"pwd") {
            return true;
        }
    }
    return false;
}

Text SettingValueForLog(std::u16string_view key, const Text& value) {
    if (!IsSecretSettingKey(key)) {
        return value;
    }
    // size() counts UTF-16 units, so a character outside the basic plane counts as two.
    return FormatText("(secret, %zu characters)", value.size());
}

}  // namespace halyard::log
