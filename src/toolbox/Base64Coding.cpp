/*
 * Turns bytes into Base64 text of 16-bit characters and back. Encoding takes three bytes at a time
 * and breaks the text into lines; decoding skips tabs, line breaks and spaces, so it reads such
 * text back. The decoder looks characters up in a table kept in the object, built from the
 * encoder's alphabet at the first Decode. A failed Decode leaves the output empty.
 */
#include "toolbox/Base64Coding.h"

#include "infra/Logger.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "toolbox.base64coding";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A multiple of four, so a line break never falls inside a group; a full line carries 54 bytes.
constexpr size_t kLineLength = 72;

constexpr const char* kFailedAt[4] = {
    "Character 1 Failed translation at index %d",
    "Character 2 Failed translation at index %d",
    "Character 3 Failed translation at index %d",
    "Character 4 Failed translation at index %d",
};

}  // namespace

// Everything starts as invalid, then the alphabet and the blanks overwrite their own entries, so
// the filling loop must come first. '=' stays invalid here because Decode handles it before the
// lookup.
void CBase64Coding::m_InitializeDecoderTable() {
    log::Debug(kCategory, "m_InitializeDecoderTable()");
    for (uint8_t& entry : m_DecoderTable) {
        entry = kInvalid;
    }
    for (uint8_t i = 0; i < 64; ++i) {
        m_DecoderTable[static_cast<uint8_t>(kAlphabet[i])] = i;
    }
    for (char c : {'\t', '\n', '\r', ' '}) {
        m_DecoderTable[static_cast<uint8_t>(c)] = kSkip;
    }
    m_tableBuilt = true;
}

bool CBase64Coding::Encode(const Blob& bytes, Text& text) {
    log::Debug(kCategory, "Encode( CString )");
    text.clear();
    if (bytes.empty()) {
        return true;
    }
    // Rounds up to whole groups: 55 bytes give 19 groups, 76 characters, plus 2 for one line
    // break.
    const size_t encoded = (bytes.size() + 2) / 3 * 4;
    text.reserve(encoded + encoded / kLineLength * 2);
    size_t onLine = 0;
    const auto put = [&](char16_t c) {
        text.push_back(c);
        // The break follows as soon as a line is full, even at the end of the data: 54 bytes give
        // 72 characters and a closing CR LF.
        if (++onLine == kLineLength) {
            text.append(u"\r\n");
            onLine = 0;
        }
    };
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        // Missing bytes count as zero bits. The single byte 0x4D gives 0x4D0000, whose first two
        // sextets are 19 and 16: "TQ==".
        uint32_t group = uint32_t{bytes[i]} << 16;
        if (n > 1) {
            group |= uint32_t{bytes[i + 1]} << 8;
        }
        if (n > 2) {
            group |= bytes[i + 2];
        }
        put(static_cast<char16_t>(kAlphabet[(group >> 18) & 0x3F]));
        put(static_cast<char16_t>(kAlphabet[(group >> 12) & 0x3F]));
        put(n > 1 ? static_cast<char16_t>(kAlphabet[(group >> 6) & 0x3F]) : u'=');
        put(n > 2 ? static_cast<char16_t>(kAlphabet[group & 0x3F]) : u'=');
    }
    return true;
}

bool CBase64Coding::Decode(const Text& text, Blob& bytes) {
    log::Debug(kCategory, "Decode( CString )");
    if (!m_tableBuilt) {
        m_InitializeDecoderTable();
    }
    bytes.clear();
    bytes.reserve(text.size() / 4 * 3);
    size_t pos = 0;
    // The next significant character: its table entry, or '=' (as 64); false at the end.
    const auto next = [&](uint8_t& entry, size_t& index) {
        while (pos < text.size()) {
            const char16_t c = text[pos++];
            if (c == u'=') {
                entry = 64;
                // Already advanced, so the logged index counts from 1 and includes skipped blanks.
                index = pos;
                return true;
            }
            // Units beyond 8 bits have no 8-bit form that is a table character.
            entry = c < 0x80 ? m_DecoderTable[c] : kInvalid;
            if (entry != kSkip) {
                index = pos;
                return true;
            }
        }
        return false;
    };
    for (;;) {
        uint8_t values[4] = {};
        for (int k = 0; k < 4; ++k) {
            uint8_t entry = 0;
            size_t index = 0;
            if (!next(entry, index)) {
                // Text may end only between groups; "TWF" without padding runs out at k = 3 and
                // fails.
                if (k == 0) {
                    return true;
                }
                log::Debug(kCategory, "Not enough translatable data");
                bytes.clear();
                return false;
            }
            if (entry == 64) {
                // "=" ends the data: the characters before it in the group give k - 1 bytes.
                if (k >= 2) {
                    bytes.push_back(static_cast<uint8_t>(values[0] << 2 | values[1] >> 4));
                }
                if (k == 3) {
                    bytes.push_back(static_cast<uint8_t>(values[1] << 4 | values[2] >> 2));
                }
                // Stops at the first '=', so whatever follows it is not read.
                return true;
            }
            if (entry == kInvalid) {
                log::Debug(kCategory, kFailedAt[k], static_cast<int>(index));
                bytes.clear();
                return false;
            }
            values[k] = entry;
        }
        // The casts keep the low 8 bits. "TWFu" is 19, 22, 5, 46 and gives 77, 97, 110: "Man".
        bytes.push_back(static_cast<uint8_t>(values[0] << 2 | values[1] >> 4));
        bytes.push_back(static_cast<uint8_t>(values[1] << 4 | values[2] >> 2));
        bytes.push_back(static_cast<uint8_t>(values[2] << 6 | values[3]));
    }
}

}  // namespace halyard
