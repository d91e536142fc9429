// CXObjectCapabilities: what one side (device or PIM) can store for one object type, as the
// client's GetCapabilities blob states it. A parameter that the record does not list counts as
// kept 0 times, with length 0 and access 0.
#pragma once

#include <cstdint>
#include <map>

#include "platform/Text.h"

namespace halyard {

class CXArchive;

class CXObjectCapabilities {
public:
    // Access code of a parameter that the side can read and write.
    static constexpr int32_t ACCESS_READ_WRITE = 3;

    CXObjectCapabilities() = default;
    CXObjectCapabilities(const CXObjectCapabilities&) = delete;
    CXObjectCapabilities& operator=(const CXObjectCapabilities&) = delete;

    // How many values of the parameter the side keeps; 0 when not listed.
    int32_t GetMaxValueCount(int32_t id) const { return Lookup(m_maxValueCount, id); }
    // The longest value, in characters, that the side keeps; 0 when not listed.
    int32_t GetMaxLength(int32_t id) const { return Lookup(m_maxLength, id); }
    // The access code (3 = read and write); 0 when not listed.
    int32_t GetAccess(int32_t id) const { return Lookup(m_access, id); }

    // Setters, for the clients and tools that build capability records.
    void SetMaxValueCount(int32_t id, int32_t count) { m_maxValueCount[id] = count; }
    void SetMaxLength(int32_t id, int32_t length) { m_maxLength[id] = length; }
    void SetAccess(int32_t id, int32_t access) { m_access[id] = access; }

    const std::map<int32_t, int32_t>& GetMaxValueCounts() const { return m_maxValueCount; }
    const std::map<int32_t, int32_t>& GetMaxLengths() const { return m_maxLength; }
    const std::map<int32_t, int32_t>& GetAccessCodes() const { return m_access; }

    // Writes or reads the three maps in order (maximum value count, maximum length, access).
    // Loading adds to what the record holds; a later entry with the same id replaces an earlier
    // one. Returns ar.IsOk().
    bool Serialize(CXArchive& ar);

private:
    using NumberMap = std::map<int32_t, int32_t>;

    static int32_t Lookup(const NumberMap& map, int32_t id) {
        auto it = map.find(id);
        return it == map.end() ? 0 : it->second;
    }
    static void StoreMap(CXArchive& ar, const NumberMap& map);
    static bool LoadMap(CXArchive& ar, NumberMap& map);

    NumberMap m_maxValueCount;
    NumberMap m_maxLength;
    NumberMap m_access;

    friend bool DoSerialize(const CXObjectCapabilities& capabilities, Blob& blob);
};

}  // namespace halyard
