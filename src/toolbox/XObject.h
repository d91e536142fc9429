// The item model: CXObject, the base of every item class, with its parameter storage, its
// bookkeeping fields and the model's free functions (the item factory and the name lookups).
//
// An item is a bag of parameters. Each parameter id maps to an ordered list of text values and,
// separately, to a list of attribute texts. The two lists are independent: AddValue appends an
// attribute only when one is given, so an attribute list can be shorter than its value list and
// its entries need not line up with the values (GetValue pairs them by index all the same).
// Any parameter id may be stored in any item whatever its type; the class that defines an id
// only says where its constant lives.
//
// Items are not copyable as C++ values: CreateCopy and Copy are the ways to duplicate one.
// Items hold no lock; one thread uses an item at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Text.h"
#include "toolbox/SyncMLStatus.h"
#include "toolbox/VariantTime.h"

namespace halyard {

class CXArchive;

// Object types. A bit value each, never combined.
inline constexpr int32_t XCARD = 1;
inline constexpr int32_t XTODO = 2;
inline constexpr int32_t XEVENT = 4;
inline constexpr int32_t XNOTE = 8;
inline constexpr int32_t XMAIL = 16;
// An item without type-specific behaviour (CXGenericObject): the factory accepts it, nothing in
// the engine produces it.
inline constexpr int32_t XGENERIC = 4096;

// The operation an item carries through a session (4 is not used).
enum XOperation : int32_t {
    XOPERATION_NONE = 0,
    XOPERATION_ADDED = 1,
    XOPERATION_REMOVED = 2,
    XOPERATION_UPDATED = 3,
    XOPERATION_FAILED = 5,
    XOPERATION_IGNORED = 6,
};

// Where an item came from.
enum XOrigin : int32_t {
    XORIGIN_DEVICE = 0,
    XORIGIN_PIM = 1,
    XORIGIN_UNKNOWN = 2,
};

class CXObject {
public:
    static constexpr int32_t PARAM_UID = 1;
    static constexpr int32_t PARAM_LAST_MODIFIED = 2;
    static constexpr int32_t PARAM_VERSION = 3;

    virtual ~CXObject();
    CXObject(const CXObject&) = delete;
    CXObject& operator=(const CXObject&) = delete;

    // Writes (storing archive) or reads (loading archive) the item's content: device LUID, GUID,
    // PIM LUID, origin, operation, last modification time, values map, attributes map. The
    // object type word in front is the business of DoSerialize/UndoSerialize.
    // Returns ar.IsOk(). A failed load leaves the item partly read; the caller discards it.
    virtual bool Serialize(CXArchive& ar);

    // Replaces this item's content by the source's: all values and attributes, operation,
    // lastModified, both LUID fields (as stored, without the UID fallback), GUID, origin and
    // status. Returns false and changes nothing when the types differ.
    virtual bool Copy(const CXObject& source);

    virtual int32_t GetType() const = 0;

    // True for every item: items are not filtered by text.
    virtual bool Matches(const Text& filter) const;

    // One-line text form for log lines: operation, class, origin, LUIDs, GUID and every
    // parameter with values (values longer than 50 characters are cut and marked " <...>").
    virtual Text ToString() const;

    // Short description for log lines. The base logs that there is none and returns "".
    virtual Text GetShortDescription() const;

    // Value setters. Set* replace every value (and attribute) of the id by one value; Add*
    // append. An empty attribute adds nothing to the attribute list. Date values are stored as
    // UTC date-time texts ("%Y%m%dT%H%M%SZ"); bUtc false means `dt` is local time and is
    // converted first; a date-time that is not valid is stored as the empty text.
    virtual void SetIntValue(int32_t id, int32_t n, const Text& attribute = Text());
    virtual void SetDateValue(int32_t id, bool bUtc, const CDateTime& dt,
                              const Text& attribute = Text());
    virtual void SetValue(int32_t id, const Text& value, const Text& attribute = Text());
    virtual void AddIntValue(int32_t id, int32_t n, const Text& attribute = Text());
    virtual void AddDateValue(int32_t id, bool bUtc, const CDateTime& dt,
                              const Text& attribute = Text());
    virtual void AddValue(int32_t id, const Text& value, const Text& attribute = Text());
    virtual void AddValues(int32_t id, const std::vector<Text>& values);

    // Index -1 appends (AddValue). Otherwise the value at index is replaced; an index at or past
    // the end first pads the list with empty texts up to index, then appends. A non-empty
    // attribute is placed on the attribute list by the same rule. REQUIRES: index >= -1.
    virtual void SetIntValueAt(int32_t id, int32_t index, int32_t n,
                               const Text& attribute = Text());
    virtual void SetDateValueAt(int32_t id, int32_t index, bool bUtc, const CDateTime& dt,
                                const Text& attribute = Text());
    virtual void SetValueAt(int32_t id, int32_t index, const Text& value,
                            const Text& attribute = Text());

    // Value getters. Outputs are first emptied (n = 0); false when the id has no value list or
    // index is outside it. The attribute is the attribute list's entry at the same index, empty
    // when that list is shorter. GetIntValue reads the value like _wtoi (no digits give 0).
    // GetDateValue reads a UTC date-time text, converted to local time unless bUtc; on false
    // `dt` is left untouched.
    virtual bool GetIntValue(int32_t id, int32_t& n, Text& attribute, int32_t index) const;
    virtual bool GetDateValue(int32_t id, bool bUtc, CDateTime& dt, Text& attribute,
                              int32_t index) const;
    virtual bool GetValue(int32_t id, Text& value, Text& attribute, int32_t index) const;
    virtual bool GetIntValue(int32_t id, int32_t& n, int32_t index = 0) const;
    virtual bool GetDateValue(int32_t id, bool bUtc, CDateTime& dt, int32_t index = 0) const;
    virtual bool GetValue(int32_t id, Text& value, int32_t index = 0) const;

    // `values` is emptied, then receives a copy of the list; false when the id has no list or
    // an empty one.
    virtual bool GetValues(int32_t id, std::vector<Text>& values) const;
    virtual bool GetAttributes(int32_t id, std::vector<Text>& attributes) const;
    // Length of the id's value list, 0 without one.
    virtual int32_t GetValueCount(int32_t id) const;
    // The ids of the values map (attributes map), in ascending order. A parameter read from a
    // blob without values is listed although GetValues reports it empty.
    virtual std::vector<int32_t> GetParameterIds() const;
    virtual std::vector<int32_t> GetAttributeParameterIds() const;

    // Same type and, for every id of this item except UID, the same number of values and the
    // same values as a multiset (exact case). Attributes are not compared.
    virtual bool IsEqualTo(const CXObject& other) const;

    // UID (parameter 1, first value).
    bool GetUID(Text& uid) const;
    void SetUID(const Text& uid);

    // The device LUID. When the field is empty and the item came from the device, the field is
    // first filled with the UID (and keeps it). GetPimLuid does the same for PIM items.
    Text GetDeviceLuid();
    Text GetPimLuid();
    void SetDeviceLuid(const Text& luid) { m_deviceLuid = luid; }
    void SetPimLuid(const Text& luid) { m_pimLuid = luid; }
    const Text& GetGuid() const { return m_guid; }
    void SetGuid(const Text& guid) { m_guid = guid; }

    int32_t GetOperation() const { return m_operation; }
    void SetOperation(int32_t operation) { m_operation = operation; }
    int32_t GetOrigin() const { return m_origin; }
    void SetOrigin(int32_t origin) { m_origin = origin; }
    int32_t GetStatus() const { return m_status; }
    void SetStatus(int32_t status) { m_status = status; }
    // The item's place in the order in which the process created its items (copies included):
    // an order between items that does not depend on where they lie in memory.
    uint64_t GetCreationSerial() const { return m_creationSerial; }

    // The cached last modification time when its status is not invalid (bUtc then plays no
    // part), else the Last Modified parameter read as UTC text (local unless bUtc). False when
    // neither exists; `dt` is then untouched.
    bool GetLastModified(CDateTime& dt, bool bUtc) const;
    // Sets the cached time (it is what the item blob carries).
    void SetLastModified(const CDateTime& dt) { m_lastModified = dt; }

    // Deletes the id's values and attributes.
    void RemoveParameter(int32_t id);

protected:
    CXObject();

private:
    // Parameter id -> its texts, ascending by id: one array of entries per item instead of a
    // tree node per parameter (an item holds a few dozen parameters at most).
    class ValueMap {
    public:
        using Entry = std::pair<int32_t, std::vector<Text>>;
        using iterator = std::vector<Entry>::iterator;
        using const_iterator = std::vector<Entry>::const_iterator;

        iterator begin() { return m_entries.begin(); }
        iterator end() { return m_entries.end(); }
        const_iterator begin() const { return m_entries.begin(); }
        const_iterator end() const { return m_entries.end(); }
        size_t size() const { return m_entries.size(); }
        void reserve(size_t count) { m_entries.reserve(count); }
        void clear() { m_entries.clear(); }
        iterator find(int32_t id) {
            const iterator at = LowerBound(id);
            return at != m_entries.end() && at->first == id ? at : m_entries.end();
        }
        const_iterator find(int32_t id) const {
            return const_cast<ValueMap*>(this)->find(id);
        }
        // The id's texts, an empty list inserted in its place when there is none.
        std::vector<Text>& operator[](int32_t id) {
            iterator at = LowerBound(id);
            if (at == m_entries.end() || at->first != id) {
                if (m_entries.size() == m_entries.capacity()) {
                    // Grown by half instead of doubled: an item's list is short and lives long.
                    const auto offset = at - m_entries.begin();
                    m_entries.reserve(m_entries.size() + std::max<size_t>(4, m_entries.size() / 2));
                    at = m_entries.begin() + offset;
                }
                at = m_entries.emplace(at, id, std::vector<Text>());
            }
            return at->second;
        }
        void erase(int32_t id) {
            const iterator at = find(id);
            if (at != m_entries.end()) {
                m_entries.erase(at);
            }
        }

    private:
        iterator LowerBound(int32_t id) {
            return std::lower_bound(m_entries.begin(), m_entries.end(), id,
                                    [](const Entry& entry, int32_t key) { return entry.first < key; });
        }
        std::vector<Entry> m_entries;
    };

    void StoreContent(CXArchive& ar) const;
    bool LoadContent(CXArchive& ar);
    static void StoreMap(CXArchive& ar, const ValueMap& map);
    static bool LoadMap(CXArchive& ar, ValueMap& map);

    ValueMap m_values;
    ValueMap m_attributes;
    int32_t m_operation = XOPERATION_NONE;
    int32_t m_status = SML_STATUS_OK;
    CDateTime m_lastModified = CDateTime::Invalid();
    Text m_deviceLuid;
    Text m_pimLuid;
    Text m_guid;
    int32_t m_origin = XORIGIN_UNKNOWN;
    uint64_t m_creationSerial;

    friend bool DoSerialize(const CXObject& item, Blob& blob);
};

// A new, empty item of the class of `type` (XCARD, XTODO, XEVENT, XNOTE, XMAIL, XGENERIC);
// nullptr for any other type.
std::unique_ptr<CXObject> CreateXObject(int32_t type);
// A new item of the same class holding a copy of `item` (see CXObject::Copy).
std::unique_ptr<CXObject> CreateCopy(const CXObject& item);

// The display name of a parameter id, "[No name %d]" for an id without one.
Text GetParameterName(int32_t id);
// "XCARD", "XTODO", "XEVENT", "XNOTE", "XMAIL", or "UNDEFINED TYPE".
Text GetXObjectTypeName(int32_t type);

}  // namespace halyard
