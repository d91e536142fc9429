/*
 * Stores and loads numbers and texts as little-endian bytes, whatever the byte order of the host.
 * Writers append to m_buffer; fixed-size reads go through Take, which checks the bounds, moves
 * m_pos and records failure through Fail. Values carry no type or name, so a reader must ask for
 * them in the order they were written. Texts put a length of variable width in front of their
 * characters.
 */
#include "toolbox/XArchive.h"

#include <bit>
#include <cstring>
#include <string_view>

#include "infra/TextConversion.h"

namespace halyard {
namespace {

// Tag and escape words of the text encoding.
constexpr uint8_t kByteEscape = 0xFF;
// Stands where a 16-bit length could stand, so the writer gives a text of 0xFFFE units the 32-bit
// length form.
constexpr uint16_t kUnicodeTag = 0xFFFE;
constexpr uint16_t kWordEscape = 0xFFFF;
constexpr uint32_t kDwordEscape = 0xFFFFFFFF;
// Longest text a reader accepts from the 64-bit length form.
constexpr uint64_t kMaxQwordLength = 0x7FFFFFFF;

}  // namespace

CXArchive::CXArchive() : m_storing(true) {}

// A null range counts as empty whatever size is given, so the first read fails instead of touching
// it.
CXArchive::CXArchive(const uint8_t* data, size_t size)
    : m_storing(false), m_data(data), m_size(data ? size : 0) {}

void CXArchive::WriteByte(uint8_t value) {
    m_buffer.push_back(value);
}

void CXArchive::WriteUInt16(uint16_t value) {
    m_buffer.push_back(uint8_t(value));
    m_buffer.push_back(uint8_t(value >> 8));
}

void CXArchive::WriteInt32(int32_t value) {
    WriteUInt32(uint32_t(value));
}

void CXArchive::WriteUInt32(uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        m_buffer.push_back(uint8_t(value >> shift));
    }
}

void CXArchive::WriteUInt64(uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        m_buffer.push_back(uint8_t(value >> shift));
    }
}

void CXArchive::WriteDouble(double value) {
    // Stores the exact bit pattern, so negative zero and NaN come back unchanged.
    WriteUInt64(std::bit_cast<uint64_t>(value));
}

// The length uses the narrowest form whose escape value it stays below: 254 units take one byte,
// 255 already need the word. A text of 300 units starts FF FE FF, FF, 2C 01, and 600 bytes of
// characters follow.
void CXArchive::WriteText(std::u16string_view text) {
    WriteByte(kByteEscape);
    WriteUInt16(kUnicodeTag);
    uint64_t n = text.size();
    if (n < kByteEscape) {
        WriteByte(uint8_t(n));
    } else {
        WriteByte(kByteEscape);
        if (n < kUnicodeTag) {
            WriteUInt16(uint16_t(n));
        } else {
            WriteUInt16(kWordEscape);
            if (n < kDwordEscape) {
                WriteUInt32(uint32_t(n));
            } else {
                WriteUInt32(kDwordEscape);
                WriteUInt64(n);
            }
        }
    }
    size_t at = m_buffer.size();
    m_buffer.resize(at + 2 * text.size());
    // Taken after the resize, which may move the buffer.
    uint8_t* p = m_buffer.data() + at;
    for (char16_t unit : text) {
        *p++ = uint8_t(unit);
        *p++ = uint8_t(unit >> 8);
    }
}

// Nothing sets m_ok back to true, which makes a failure last. Returns false so that a reader can
// fail and return in one statement.
bool CXArchive::Fail() {
    m_ok = false;
    return false;
}

// All or nothing: a short read consumes no bytes and zeroes the output, so the integers put
// together from it are zero too. As m_pos never passes m_size, Remaining cannot wrap. Reading from
// a storing archive also counts as a failure.
bool CXArchive::Take(void* out, size_t count) {
    if (!m_ok || m_storing || Remaining() < count) {
        std::memset(out, 0, count);
        return Fail();
    }
    std::memcpy(out, m_data + m_pos, count);
    m_pos += count;
    return true;
}

bool CXArchive::ReadByte(uint8_t& value) {
    return Take(&value, 1);
}

bool CXArchive::ReadUInt16(uint16_t& value) {
    uint8_t b[2];
    bool ok = Take(b, sizeof b);
    value = uint16_t(b[0] | (b[1] << 8));
    return ok;
}

bool CXArchive::ReadInt32(int32_t& value) {
    uint32_t u;
    bool ok = ReadUInt32(u);
    value = int32_t(u);
    return ok;
}

bool CXArchive::ReadUInt32(uint32_t& value) {
    uint8_t b[4];
    bool ok = Take(b, sizeof b);
    value = 0;
    // Starts at the last byte, the most significant: 2C 01 00 00 gives 300.
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | b[i];
    }
    return ok;
}

bool CXArchive::ReadUInt64(uint64_t& value) {
    uint8_t b[8];
    bool ok = Take(b, sizeof b);
    value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | b[i];
    }
    return ok;
}

bool CXArchive::ReadDouble(double& value) {
    uint64_t bits;
    bool ok = ReadUInt64(bits);
    value = std::bit_cast<double>(bits);
    return ok;
}

bool CXArchive::ReadText(Text& text) {
    // Cleared first, so each failing return below leaves the text empty.
    text.clear();
    // The length comes first in one of four widths; the Unicode tag (FF FE FF) may stand in
    // front of it, and its absence marks single-byte characters.
    bool wide = false;
    uint64_t n = 0;
    uint8_t b = 0;
    uint16_t w = 0;
    if (!ReadByte(b)) {
        return false;
    }
    if (b < kByteEscape) {
        n = b;
    } else {
        if (!ReadUInt16(w)) {
            return false;
        }
        bool haveLength = false;
        // With the tag, the length starts over with a new byte, and an escape there reads a new
        // word over the tag. Without it, w is already the 16-bit length. Both cases then share the
        // wider forms below.
        if (w == kUnicodeTag) {
            wide = true;
            if (!ReadByte(b)) {
                return false;
            }
            if (b < kByteEscape) {
                n = b;
                haveLength = true;
            } else if (!ReadUInt16(w)) {
                return false;
            }
        }
        if (!haveLength) {
            if (w < kWordEscape) {
                n = w;
            } else {
                uint32_t d = 0;
                if (!ReadUInt32(d)) {
                    return false;
                }
                if (d < kDwordEscape) {
                    n = d;
                } else {
                    if (!ReadUInt64(n)) {
                        return false;
                    }
                    // Keeps 2 * n from overflowing: a length of 2^63 would double to 0 and pass
                    // the check on the remaining bytes.
                    if (n > kMaxQwordLength) {
                        return Fail();
                    }
                }
            }
        }
    }
    // The characters must all be there before anything is allocated for them.
    uint64_t bytes = wide ? 2 * n : n;
    if (Remaining() < bytes) {
        return Fail();
    }
    const uint8_t* p = m_data + m_pos;
    // The cast loses nothing, since bytes is at most Remaining, itself a size_t.
    m_pos += size_t(bytes);
    if (!wide) {
        // Untagged texts were written by systems whose code page was Windows-1252.
        TextConversion::ToWide(std::string_view(reinterpret_cast<const char*>(p), size_t(n)),
                               CP_WINDOWS_1252, text);
        return true;
    }
    text.resize(size_t(n));
    for (size_t i = 0; i < size_t(n); ++i) {
        // Joined byte by byte, because p may be unaligned and the host may use another byte order.
        text[i] = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
    }
    return true;
}

}  // namespace halyard
