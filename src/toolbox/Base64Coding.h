// Base64 coding of bytes (the alphabet and padding of RFC 4648), as the mapping database stores
// the PIM settings values.
//
// Encoding inserts a carriage return and line feed after every 72 encoded characters (also at the
// very end when the text ends there). Decoding skips tab, line feed, carriage return and blank
// anywhere, and stops at the first "=": in place of the first or second character of a group it
// ends the data, in place of the third the group gives one byte, of the fourth two bytes; what
// follows the "=" is not read. Any other character outside the alphabet fails the decoding.
// Log lines go to "toolbox.base64coding" at debug level.
#pragma once

#include <cstdint>

#include "platform/Text.h"

namespace halyard {

class CBase64Coding {
public:
    CBase64Coding() = default;
    CBase64Coding(const CBase64Coding&) = delete;
    CBase64Coding& operator=(const CBase64Coding&) = delete;

    // Builds the decoding table; the first Decode calls it. Logs "m_InitializeDecoderTable()".
    virtual void m_InitializeDecoderTable();
    virtual ~CBase64Coding() = default;

    // Decodes `text` into `bytes`. True with exactly the decoded bytes; false with `bytes` empty
    // when the text holds a character outside the alphabet (logged with its 1-based position) or
    // ends inside a group (logged "Not enough translatable data"). Characters beyond 8 bits are
    // outside the alphabet; positions count UTF-16 units. The empty text gives no bytes and
    // true.
    virtual bool Decode(const Text& text, Blob& bytes);
    // Encodes `bytes` into `text` (replacing it); the empty array gives the empty text. Always
    // true.
    virtual bool Encode(const Blob& bytes, Text& text);

private:
    static constexpr uint8_t kSkip = 254;
    static constexpr uint8_t kInvalid = 255;

    uint8_t m_DecoderTable[256] = {};
    bool m_tableBuilt = false;
};

}  // namespace halyard
