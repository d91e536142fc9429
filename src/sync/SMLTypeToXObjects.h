// CSMLTypeToXObjects: the object types that one SyncML database of the device stands for (the
// device keeps tasks and events together in one calendar database), as far as the device's
// settings enable them; and the reverse mapping from an object type to its database type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halyard {

class CSyncSettings;
class CSyncSessionContext;

// SyncML database types.
inline constexpr int32_t SML_TYPE_NONE = 100;
inline constexpr int32_t SML_TYPE_CONTACTS = 101;
inline constexpr int32_t SML_TYPE_CALENDAR = 102;
inline constexpr int32_t SML_TYPE_NOTES = 103;
inline constexpr int32_t SML_TYPE_MAIL = 104;

class CSMLTypeToXObjects {
public:
    // 101: XCARD; 102: XTODO then XEVENT; 103: XNOTE; each only when settings.ShouldSync says
    // so. 104 (mail) and any other number give an empty list: the engine does not send mail, and
    // a "SyncMail" that is set only logs an info line saying so. Traces its construction under
    // "engine.syncsession.smltypetoxobject".
    CSMLTypeToXObjects(const CSyncSettings& settings, int32_t smlType);
    // The same with the context's device settings. REQUIRES: context present.
    CSMLTypeToXObjects(CSyncSessionContext* context, int32_t smlType);

    const std::vector<int32_t>& GetTypes() const { return m_types; }
    int32_t GetCount() const { return static_cast<int32_t>(m_types.size()); }
    bool IsEmpty() const { return m_types.empty(); }
    // REQUIRES: 0 <= index < GetCount().
    int32_t GetAt(int32_t index) const { return m_types[index]; }
    int32_t GetSmlType() const { return m_smlType; }

    // The type names joined by " and "; empty for an empty list.
    std::string GetText() const;

private:
    void Build(const CSyncSettings& settings);

    std::vector<int32_t> m_types;
    int32_t m_smlType;
};

// The type names joined by " and " ("XTODO and XEVENT"); empty for an empty list.
std::string JoinTypeNames(const std::vector<int32_t>& types);

// XCARD 101; XTODO and XEVENT 102; XNOTE 103; XMAIL 104; 101..104 unchanged; anything else 100.
int32_t SmlTypeFromObjectType(int32_t objectType);

}  // namespace halyard
