// CXArchive: the little-endian byte stream through which items and capability records are
// written to and read from their blobs (the layout is described in docs/blob-format.md).
//
// A storing archive appends to its own growing buffer. A loading archive reads from a byte range
// that the caller keeps alive and never changes. Loading failures are sticky: once a read runs
// past the end (or a text is malformed), that read and every later one returns false and yields
// zero or empty values, so a reader can finish its loop and check IsOk() once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Text.h"

namespace halyard {

class CXArchive {
public:
    // A storing archive with an empty buffer.
    CXArchive();
    // A loading archive over [data, data + size). REQUIRES: the range outlives the archive.
    CXArchive(const uint8_t* data, size_t size);

    CXArchive(const CXArchive&) = delete;
    CXArchive& operator=(const CXArchive&) = delete;

    bool IsStoring() const { return m_storing; }
    bool IsLoading() const { return !m_storing; }
    // False once a load has failed.
    bool IsOk() const { return m_ok; }

    // Storing. Texts are always written in the tagged UTF-16 form.
    void WriteByte(uint8_t value);
    void WriteUInt16(uint16_t value);
    void WriteInt32(int32_t value);
    void WriteUInt32(uint32_t value);
    void WriteUInt64(uint64_t value);
    void WriteDouble(double value);
    void WriteText(std::u16string_view text);

    // Loading. Each returns false (and sets the value to zero or empty) when the bytes run out
    // or an earlier load failed. ReadText accepts the tagged UTF-16 form and the untagged
    // single-byte form (Windows-1252); it never allocates more than the bytes that are present.
    bool ReadByte(uint8_t& value);
    bool ReadUInt16(uint16_t& value);
    bool ReadInt32(int32_t& value);
    bool ReadUInt32(uint32_t& value);
    bool ReadUInt64(uint64_t& value);
    bool ReadDouble(double& value);
    bool ReadText(Text& text);

    // Storing: the bytes written so far; the archive keeps no other copy once it is taken.
    const Blob& GetBuffer() const { return m_buffer; }
    Blob TakeBuffer() { return std::move(m_buffer); }
    // Loading: the bytes not read yet.
    size_t Remaining() const { return m_size - m_pos; }

private:
    bool Take(void* out, size_t count);
    bool Fail();

    bool m_storing;
    bool m_ok = true;
    Blob m_buffer;
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
};

}  // namespace halyard
