#include "toolbox/XObjectCapabilities.h"

#include "toolbox/XArchive.h"

namespace halyard {
namespace {

// A capability map's count is 16 bits unless it needs this escape and a 32-bit count.
constexpr uint16_t kCountEscape = 0xFFFF;

}  // namespace

bool CXObjectCapabilities::Serialize(CXArchive& ar) {
    if (ar.IsStoring()) {
        StoreMap(ar, m_maxValueCount);
        StoreMap(ar, m_maxLength);
        StoreMap(ar, m_access);
        return true;
    }
    return LoadMap(ar, m_maxValueCount) && LoadMap(ar, m_maxLength) && LoadMap(ar, m_access);
}

void CXObjectCapabilities::StoreMap(CXArchive& ar, const NumberMap& map) {
    if (map.size() < kCountEscape) {
        ar.WriteUInt16(uint16_t(map.size()));
    } else {
        ar.WriteUInt16(kCountEscape);
        ar.WriteUInt32(uint32_t(map.size()));
    }
    for (const auto& [id, number] : map) {
        ar.WriteInt32(id);
        ar.WriteInt32(number);
    }
}

bool CXObjectCapabilities::LoadMap(CXArchive& ar, NumberMap& map) {
    uint16_t shortCount = 0;
    uint32_t count = 0;
    if (ar.ReadUInt16(shortCount)) {
        count = shortCount;
        if (shortCount == kCountEscape) {
            ar.ReadUInt32(count);
        }
    }
    // The count is not trusted: the loop ends at the first pair that runs past the end.
    for (uint32_t i = 0; i < count && ar.IsOk(); ++i) {
        int32_t id = 0;
        int32_t number = 0;
        ar.ReadInt32(id);
        if (ar.ReadInt32(number)) {
            map[id] = number;
        }
    }
    return ar.IsOk();
}

}  // namespace halyard
