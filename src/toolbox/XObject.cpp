#include "toolbox/XObject.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <iterator>

#include "infra/Logger.h"
#include "toolbox/XArchive.h"
#include "toolbox/XCard.h"
#include "toolbox/XEvent.h"
#include "toolbox/XGenericObject.h"
#include "toolbox/XMail.h"
#include "toolbox/XNote.h"
#include "toolbox/XTodo.h"
#include "toolbox/XUtils.h"

namespace halyard {
namespace {

struct ParameterName {
    int32_t id;
    const char16_t* name;
};

// Display names of every parameter id, for log lines.
constexpr ParameterName kParameterNames[] = {
    {CXObject::PARAM_UID, u"UID"},
    {CXObject::PARAM_LAST_MODIFIED, u"Last Modified"},
    {CXObject::PARAM_VERSION, u"Version"},
    {CXCard::PARAM_NAME_FORMATTED, u"Name Formatted"},
    {CXCard::PARAM_NAME_FAMILY, u"Name Family"},
    {CXCard::PARAM_NAME_GIVEN, u"Name Given"},
    {CXCard::PARAM_NAME_ADDITIONAL, u"Name Additional"},
    {CXCard::PARAM_NAME_PREFIX, u"Name Prefix"},
    {CXCard::PARAM_NAME_SUFFIX, u"Name Suffix"},
    {CXCard::PARAM_BIRTHDAY, u"Birthday"},
    {CXCard::PARAM_HOME_ADDR_POST_OFFICE, u"Home Addr Post Office"},
    {CXCard::PARAM_HOME_ADDR_EXTENDED, u"Home Addr Extended"},
    {CXCard::PARAM_HOME_ADDR_STREET, u"Home Addr Street"},
    {CXCard::PARAM_HOME_ADDR_LOCALITY, u"Home Addr Locality"},
    {CXCard::PARAM_HOME_ADDR_REGION, u"Home Addr Region"},
    {CXCard::PARAM_HOME_ADDR_POSTAL_CODE, u"Home Addr Postal Code"},
    {CXCard::PARAM_HOME_ADDR_COUNTRY, u"Home Addr Country"},
    {CXCard::PARAM_WORK_ADDR_POST_OFFICE, u"Work Addr Post Office"},
    {CXCard::PARAM_WORK_ADDR_EXTENDED, u"Work Addr Extended"},
    {CXCard::PARAM_WORK_ADDR_STREET, u"Work Addr Street"},
    {CXCard::PARAM_WORK_ADDR_LOCALITY, u"Work Addr Locality"},
    {CXCard::PARAM_WORK_ADDR_REGION, u"Work Addr Region"},
    {CXCard::PARAM_WORK_ADDR_POSTAL_CODE, u"Work Addr Postal Code"},
    {CXCard::PARAM_WORK_ADDR_COUNTRY, u"Work Addr Country"},
    {CXCard::PARAM_HOME_PHONE, u"Home Phone"},
    {CXCard::PARAM_HOME_FAX, u"Home Fax,"},
    {CXCard::PARAM_WORK_PHONE, u"Work Phone"},
    {CXCard::PARAM_WORK_FAX, u"Work Fax"},
    {CXCard::PARAM_CELL_PHONE, u"Cell Phone"},
    {CXCard::PARAM_PAGER, u"Pager"},
    {CXCard::PARAM_INTERNET_EMAIL, u"Internet Email"},
    {CXCard::PARAM_X400_EMAIL, u"x400 Email"},
    {CXCard::PARAM_TITLE, u"Title"},
    {CXCard::PARAM_ROLE, u"Role"},
    {CXCard::PARAM_ORG_NAME, u"Org Name"},
    {CXCard::PARAM_ORG_UNIT, u"Org Unit"},
    {CXCard::PARAM_COMMENT, u"Comment"},
    {CXCard::PARAM_URL, u"Url"},
    {CXCard::PARAM_OTHER_PHONE, u"Other Phone"},
    {CXCard::PARAM_YOMI_FIRST_NAME, u"Yomi First Name"},
    {CXCard::PARAM_YOMI_LAST_NAME, u"Yomi Last Name"},
    {CXCard::PARAM_GEO, u"Geo"},
    {CXCard::PARAM_ACCURACY, u"Accuracy"},
    {CXCard::PARAM_GEODETIC_DATUM, u"Geodetic Datum"},
    {CXCard::PARAM_WIRELESS_VILLAGE_ID, u"Wireless Village-ID"},
    {CXCalendar::PARAM_DESCRIPTION, u"Description"},
    {CXCalendar::PARAM_PRIORITY, u"Priority"},
    {CXCalendar::PARAM_STATUS, u"Status"},
    {CXCalendar::PARAM_SUMMARY, u"Summary"},
    {CXCalendar::PARAM_CATEGORIES, u"Categories"},
    {CXCalendar::PARAM_TIME_REMINDER, u"Reminder Time"},
    {CXCalendar::PARAM_ATTENDEE_ADDR, u"Attendee Addr"},
    {CXCalendar::PARAM_ATTENDEE_NAME, u"Attendee Name"},
    {CXCalendar::PARAM_ATTENDEE_EXPECTED, u"Attendee Expected"},
    {CXCalendar::PARAM_ATTENDEE_ROLE, u"Attendee Role"},
    {CXCalendar::PARAM_ATTENDEE_STATUS, u"Attendee Status"},
    {CXCalendar::PARAM_ATTENDEE_RSVP, u"Attende RSVP"},
    {CXCalendar::PARAM_RRULE, u"Reccurence Rule"},
    {CXCalendar::PARAM_EXDATES, u"Exception Dates"},
    {CXCalendar::PARAM_EXRULE, u"Exception Rule"},
    {CXCalendar::PARAM_RDATES, u"Reccurence Dates"},
    {CXCalendar::PARAM_OBJECT_TYPE, u"Object Type"},
    {CXCalendar::PARAM_CREATION_DATE, u"Creation Date"},
    {CXCalendar::PARAM_CLASSIFICATION, u"Classification"},
    {CXTodo::PARAM_TIME_COMPLETED, u"Completed Time"},
    {CXTodo::PARAM_TIME_DUE, u"Due Time"},
    {CXTodo::PARAM_TIME_START, u"Start Time"},
    {CXEvent::PARAM_TIME_START, u"Start Time"},
    {CXEvent::PARAM_TIME_END, u"End Time"},
    {CXEvent::PARAM_LOCATION, u"Location"},
    {CXNote::PARAM_NOTE, u"Note"},
    {CXNote::PARAM_CREATION_DATE, u"Creation Date"},
    {CXMail::PARAM_FROM_NAME, u"From Name"},
    {CXMail::PARAM_FROM_ADDR, u"From Addr"},
    {CXMail::PARAM_TO_NAME, u"To Name"},
    {CXMail::PARAM_TO_ADDR, u"To Addr"},
    {CXMail::PARAM_CC_NAME, u"CC Name"},
    {CXMail::PARAM_CC_ADDR, u"CC Addr"},
    {CXMail::PARAM_BCC_NAME, u"BCC Name"},
    {CXMail::PARAM_BCC_ADDR, u"BCC Addr"},
    {CXMail::PARAM_REPLY_TO_NAME, u"Reply-To Name"},
    {CXMail::PARAM_REPLY_TO_ADDR, u"Reply-To Addr"},
    {CXMail::PARAM_RECEIPT_TO_NAME, u"Receip-To Name"},
    {CXMail::PARAM_RECEIPT_TO_ADDR, u"Receip-To Addr"},
    {CXMail::PARAM_SUBJECT, u"Subject"},
    {CXMail::PARAM_PRIORITY, u"Priority"},
    {CXMail::PARAM_MIME_VERSION, u"Mime Version"},
    {CXMail::PARAM_CONTENT_TYPE, u"Content Type"},
    {CXMail::PARAM_CONTENT, u"Content"},
    {CXMail::PARAM_ATTACHMENT_TYPE, u"Attachment Type"},
    {CXMail::PARAM_ATTACHMENT_CHARSET, u"Attachment Charset"},
    {CXMail::PARAM_ATTACHMENT_FILENAME, u"Attachment Filename"},
    {CXMail::PARAM_ATTACHMENT_CONTENT, u"Attachment Content"},
    {CXMail::PARAM_PARENT_FOLDER, u"Paranet Folder"},
    {CXMail::PARAM_IS_READ, u"Is Read"},
    {CXMail::PARAM_MSG_ID, u"Msg Id"},
    {CXMail::PARAM_DATE, u"Date"},
};
// Adding or dropping a row stops the build until this count is changed with it.
static_assert(std::size(kParameterNames) == 97);

// Values longer than this are cut in the text form.
constexpr size_t kTextFormValueLength = 50;

// The trailing space belongs to the word, because ToString puts the class word straight after it.
// A number outside the enum, such as 4, leaves just that space.
const char16_t* OperationWord(int32_t operation) {
    switch (operation) {
        case XOPERATION_NONE:
            return u"None ";
        case XOPERATION_ADDED:
            return u"Added ";
        case XOPERATION_REMOVED:
            return u"Removed ";
        case XOPERATION_UPDATED:
            return u"Updated ";
        case XOPERATION_FAILED:
            return u"Failed ";
        case XOPERATION_IGNORED:
            return u"Ignored ";
        default:
            return u" ";
    }
}

const char16_t* ClassWord(int32_t type) {
    switch (type) {
        case XCARD:
            return u"XCard";
        case XTODO:
            return u"XTodo";
        case XEVENT:
            return u"XEvent";
        case XNOTE:
            return u"XNote";
        case XMAIL:
            return u"XMail";
        default:
            return u"XObject";
    }
}

const char16_t* OriginWord(int32_t origin) {
    switch (origin) {
        case XORIGIN_DEVICE:
            return u"(from device)";
        case XORIGIN_PIM:
            return u"(from pim)";
        case XORIGIN_UNKNOWN:
            return u"(from unknown)";
        default:
            return u"";
    }
}

// Limits instead of cutting bits: 3000000000 becomes 2147483647, where a plain cast would give
// -1294967296.
int32_t ClampToInt32(long long n) {
    return int32_t(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
}

// Places value at index of list: replaced inside the list, else appended after empty padding.
void PlaceAt(std::vector<Text>& list, size_t index, const Text& value) {
    // With one text in the list and index 3, resize fills places 1 and 2 with empty texts and
    // push_back adds place 3. When index equals the size, resize changes nothing and the value is
    // simply appended.
    if (index < list.size()) {
        list[index] = value;
        return;
    }
    list.resize(index);
    list.push_back(value);
}

}  // namespace

CXObject::CXObject() {
    static std::atomic<uint64_t> s_created{0};
    m_creationSerial = ++s_created;
}

CXObject::~CXObject() = default;

bool CXObject::Serialize(CXArchive& ar) {
    if (ar.IsStoring()) {
        StoreContent(ar);
        return true;
    }
    return LoadContent(ar);
}

// This order is the stored format: nothing tags the fields, so LoadContent must read the same
// types in the same sequence. m_status is not written; a loaded item keeps the status it had,
// SML_STATUS_OK for a new one.
void CXObject::StoreContent(CXArchive& ar) const {
    ar.WriteText(m_deviceLuid);
    ar.WriteText(m_guid);
    ar.WriteText(m_pimLuid);
    ar.WriteInt32(m_origin);
    ar.WriteInt32(m_operation);
    ar.WriteInt32(m_lastModified.m_status);
    ar.WriteDouble(m_lastModified.m_dt);
    StoreMap(ar, m_values);
    StoreMap(ar, m_attributes);
}

// The single reads are not checked one by one; the IsOk at the end stands for all of them. The
// status goes through a plain int32_t because that is what ReadInt32 fills, and the cast turns it
// back into the enum.
bool CXObject::LoadContent(CXArchive& ar) {
    int32_t status = 0;
    ar.ReadText(m_deviceLuid);
    ar.ReadText(m_guid);
    ar.ReadText(m_pimLuid);
    ar.ReadInt32(m_origin);
    ar.ReadInt32(m_operation);
    ar.ReadInt32(status);
    ar.ReadDouble(m_lastModified.m_dt);
    m_lastModified.m_status = CDateTime::DateTimeStatus(status);
    return ar.IsOk() && LoadMap(ar, m_values) && LoadMap(ar, m_attributes);
}

// Layout: number of ids, then for each id the id, its text count and the texts. A map holding "A"
// under id 1 gives 1, 1, 1, "A"; an empty map gives just 0. Ids come out ascending, as std::map
// orders them.
void CXObject::StoreMap(CXArchive& ar, const ValueMap& map) {
    ar.WriteInt32(int32_t(map.size()));
    for (const auto& [id, list] : map) {
        ar.WriteInt32(id);
        ar.WriteInt32(int32_t(list.size()));
        for (const Text& text : list) {
            ar.WriteText(text);
        }
    }
}

bool CXObject::LoadMap(CXArchive& ar, ValueMap& map) {
    int32_t entries = 0;
    ar.ReadInt32(entries);
    // Counts are not trusted: every entry and text needs bytes of its own, so the loops end at
    // the first read past the end however large the count claims to be.
    // Room for the entries the blob announces (within a bound, since the count is not trusted),
    // so that an item's list holds no spare capacity.
    map.reserve(static_cast<size_t>(std::clamp(entries, 0, 256)));
    for (int32_t i = 0; i < entries && ar.IsOk(); ++i) {
        int32_t id = 0;
        int32_t count = 0;
        ar.ReadInt32(id);
        ar.ReadInt32(count);
        std::vector<Text> list;
        for (int32_t j = 0; j < count && ar.IsOk(); ++j) {
            Text text;
            if (ar.ReadText(text)) {
                list.push_back(std::move(text));
            }
        }
        if (ar.IsOk()) {
            map[id] = std::move(list);
        }
    }
    return ar.IsOk();
}

bool CXObject::Copy(const CXObject& source) {
    if (source.GetType() != GetType()) {
        return false;
    }
    // Must come before the clearing below, which would otherwise empty the source as well.
    if (&source == this) {
        return true;
    }
    m_values.clear();
    m_attributes.clear();
    for (int32_t id : source.GetParameterIds()) {
        // Naming m_values[id] creates the entry even when GetValues returns false, so ids with an
        // empty list carry over and both items end up with the same ids.
        source.GetValues(id, m_values[id]);
    }
    for (int32_t id : source.GetAttributeParameterIds()) {
        source.GetAttributes(id, m_attributes[id]);
    }
    m_operation = source.m_operation;
    m_lastModified = source.m_lastModified;
    m_deviceLuid = source.m_deviceLuid;
    m_pimLuid = source.m_pimLuid;
    m_guid = source.m_guid;
    m_origin = source.m_origin;
    m_status = source.m_status;
    return true;
}

bool CXObject::Matches(const Text& /*filter*/) const {
    return true;
}

// A card with operation added, origin device, device LUID 7 and UID 7 as its one parameter reads
// "Added XCard(from device): DeviceLuid=7 | Guid= | PimLuid= | 1=7". Parameters appear under their
// numbers, not their names, and ids without values are left out.
Text CXObject::ToString() const {
    Text out = OperationWord(m_operation);
    out += ClassWord(GetType());
    out += OriginWord(m_origin);
    out += u": DeviceLuid=" + m_deviceLuid + u" | Guid=" + m_guid + u" | PimLuid=" + m_pimLuid +
           u" | ";
    std::vector<int32_t> ids = GetParameterIds();
    for (size_t i = 0; i < ids.size(); ++i) {
        std::vector<Text> values;
        if (!GetValues(ids[i], values)) {
            continue;
        }
        out += ToText(ids[i]) + u"=";
        for (size_t v = 0; v < values.size(); ++v) {
            if (v > 0) {
                out += u", ";
            }
            if (values[v].size() > kTextFormValueLength) {
                out += CutText(values[v], kTextFormValueLength) + u" <...>";
            } else {
                out += values[v];
            }
        }
        if (i + 1 < ids.size()) {
            out += u" | ";
        }
    }
    return out;
}

Text CXObject::GetShortDescription() const {
    Text uid;
    GetUID(uid);
    // Starts as invalid because GetLastModified leaves it alone when the item has no time, and it
    // is formatted below either way.
    CDateTime lastModified = CDateTime::Invalid();
    GetLastModified(lastModified, true);
    log::Debug("xobject", "No short description for item with UID: %s, Last modified: %s", uid,
               lastModified.FormatUtcText());
    return Text();
}

// Converts and hands over to the virtual SetValue, so a derived class that overrides SetValue, as
// CXMail does, sees numbers too.
void CXObject::SetIntValue(int32_t id, int32_t n, const Text& attribute) {
    SetValue(id, ToText(n), attribute);
}

void CXObject::SetDateValue(int32_t id, bool bUtc, const CDateTime& dt, const Text& attribute) {
    Text text;
    SetValue(id, CXUtils::DateTimeToUtcText(dt, bUtc, text), attribute);
}

// Clearing first drops the old attributes along with the values, so a set without attribute leaves
// none behind. The getters hand out copies, so a text read from this item does not refer into the
// list erased here.
void CXObject::SetValue(int32_t id, const Text& value, const Text& attribute) {
    RemoveParameter(id);
    AddValue(id, value, attribute);
}

void CXObject::AddIntValue(int32_t id, int32_t n, const Text& attribute) {
    AddValue(id, ToText(n), attribute);
}

void CXObject::AddDateValue(int32_t id, bool bUtc, const CDateTime& dt, const Text& attribute) {
    Text text;
    AddValue(id, CXUtils::DateTimeToUtcText(dt, bUtc, text), attribute);
}

// After adding "a" without attribute and "b" with "x", the values are a, b but the attributes only
// x, which GetValue then returns with index 0. Use SetValueAt where an attribute must stay with
// its value.
void CXObject::AddValue(int32_t id, const Text& value, const Text& attribute) {
    m_values[id].push_back(value);
    if (!attribute.empty()) {
        m_attributes[id].push_back(attribute);
    }
}

void CXObject::AddValues(int32_t id, const std::vector<Text>& values) {
    for (const Text& value : values) {
        AddValue(id, value, Text());
    }
}

void CXObject::SetIntValueAt(int32_t id, int32_t index, int32_t n, const Text& attribute) {
    SetValueAt(id, index, ToText(n), attribute);
}

void CXObject::SetDateValueAt(int32_t id, int32_t index, bool bUtc, const CDateTime& dt,
                              const Text& attribute) {
    Text text;
    SetValueAt(id, index, CXUtils::DateTimeToUtcText(dt, bUtc, text), attribute);
}

// An attribute for index 2 on an empty attribute list is stored behind two empty texts, so it
// stays level with its value. An empty attribute changes nothing: one already at that index stays
// beside the new value.
void CXObject::SetValueAt(int32_t id, int32_t index, const Text& value, const Text& attribute) {
    if (index < 0) {
        AddValue(id, value, attribute);
        return;
    }
    PlaceAt(m_values[id], size_t(index), value);
    if (!attribute.empty()) {
        PlaceAt(m_attributes[id], size_t(index), attribute);
    }
}

// n is set before the lookup, so a failed call gives 0 and not the caller's old number. Numbers
// too large for int32_t are limited to its ends.
bool CXObject::GetIntValue(int32_t id, int32_t& n, Text& attribute, int32_t index) const {
    Text value;
    n = 0;
    if (!GetValue(id, value, attribute, index)) {
        return false;
    }
    n = ClampToInt32(TextToInt(value));
    return true;
}

// True says that a value exists, not that it was a readable date, as the conversion's outcome is
// not looked at. CXEvent's description tests IsValid on the end time before using it.
bool CXObject::GetDateValue(int32_t id, bool bUtc, CDateTime& dt, Text& attribute,
                            int32_t index) const {
    Text value;
    if (!GetValue(id, value, attribute, index)) {
        return false;
    }
    CXUtils::UtcTextToDateTime(value, dt, bUtc);
    return true;
}

// The other single-value getters end here. Attributes are looked up separately, and a missing or
// shorter attribute list still gives true with an empty attribute.
bool CXObject::GetValue(int32_t id, Text& value, Text& attribute, int32_t index) const {
    value.clear();
    attribute.clear();
    auto it = m_values.find(id);
    if (it == m_values.end() || index < 0 || size_t(index) >= it->second.size()) {
        return false;
    }
    value = it->second[size_t(index)];
    auto at = m_attributes.find(id);
    if (at != m_attributes.end() && size_t(index) < at->second.size()) {
        attribute = at->second[size_t(index)];
    }
    return true;
}

bool CXObject::GetIntValue(int32_t id, int32_t& n, int32_t index) const {
    Text attribute;
    return GetIntValue(id, n, attribute, index);
}

bool CXObject::GetDateValue(int32_t id, bool bUtc, CDateTime& dt, int32_t index) const {
    Text attribute;
    return GetDateValue(id, bUtc, dt, attribute, index);
}

bool CXObject::GetValue(int32_t id, Text& value, int32_t index) const {
    Text attribute;
    return GetValue(id, value, attribute, index);
}

bool CXObject::GetValues(int32_t id, std::vector<Text>& values) const {
    values.clear();
    auto it = m_values.find(id);
    if (it == m_values.end() || it->second.empty()) {
        return false;
    }
    values = it->second;
    return true;
}

bool CXObject::GetAttributes(int32_t id, std::vector<Text>& attributes) const {
    attributes.clear();
    auto it = m_attributes.find(id);
    if (it == m_attributes.end() || it->second.empty()) {
        return false;
    }
    attributes = it->second;
    return true;
}

int32_t CXObject::GetValueCount(int32_t id) const {
    auto it = m_values.find(id);
    return it == m_values.end() ? 0 : int32_t(it->second.size());
}

std::vector<int32_t> CXObject::GetParameterIds() const {
    std::vector<int32_t> ids;
    ids.reserve(m_values.size());
    for (const auto& entry : m_values) {
        ids.push_back(entry.first);
    }
    return ids;
}

std::vector<int32_t> CXObject::GetAttributeParameterIds() const {
    std::vector<int32_t> ids;
    ids.reserve(m_attributes.size());
    for (const auto& entry : m_attributes) {
        ids.push_back(entry.first);
    }
    return ids;
}

bool CXObject::IsEqualTo(const CXObject& other) const {
    if (other.GetType() != GetType() || other.m_values.size() != m_values.size()) {
        return false;
    }
    for (const auto& [id, values] : m_values) {
        if (id == PARAM_UID) {
            continue;
        }
        if (other.GetValueCount(id) != int32_t(values.size())) {
            return false;
        }
        // With equal counts, finding every value once in the other's list is multiset
        // equality; sorting both keeps it O(k log k) for items with many values.
        std::vector<Text> mine = values;
        std::vector<Text> theirs;
        other.GetValues(id, theirs);
        // {b, a} and {a, b} match once sorted, while {a, a} and {a, b} do not. Only copies are
        // sorted; the items keep their order.
        std::sort(mine.begin(), mine.end());
        std::sort(theirs.begin(), theirs.end());
        if (mine != theirs) {
            return false;
        }
    }
    return true;
}

bool CXObject::GetUID(Text& uid) const {
    return GetValue(PARAM_UID, uid, 0);
}

void CXObject::SetUID(const Text& uid) {
    SetValue(PARAM_UID, uid, Text());
}

// Not const, because the UID is kept in the field on first use. From then on a changed UID no
// longer shows here; without a UID the field stays empty and the next call tries again. For other
// origins an empty field is returned as it is.
Text CXObject::GetDeviceLuid() {
    if (m_deviceLuid.empty() && m_origin == XORIGIN_DEVICE) {
        GetValue(PARAM_UID, m_deviceLuid, 0);
    }
    return m_deviceLuid;
}

Text CXObject::GetPimLuid() {
    if (m_pimLuid.empty() && m_origin == XORIGIN_PIM) {
        GetValue(PARAM_UID, m_pimLuid, 0);
    }
    return m_pimLuid;
}

// The cached time wins over the parameter. SetLastModified does not write the parameter, so the
// two may differ.
bool CXObject::GetLastModified(CDateTime& dt, bool bUtc) const {
    if (m_lastModified.GetStatus() != CDateTime::invalid) {
        dt = m_lastModified;
        return true;
    }
    Text text;
    if (!GetValue(PARAM_LAST_MODIFIED, text, 0)) {
        return false;
    }
    CXUtils::UtcTextToDateTime(text, dt, bUtc);
    return true;
}

void CXObject::RemoveParameter(int32_t id) {
    m_values.erase(id);
    m_attributes.erase(id);
}

// Each case must build the class whose GetType returns that number, or Copy would refuse the new
// item in CreateCopy. Callers have to expect nullptr for an unknown type.
std::unique_ptr<CXObject> CreateXObject(int32_t type) {
    switch (type) {
        case XCARD:
            return std::make_unique<CXCard>();
        case XTODO:
            return std::make_unique<CXTodo>();
        case XEVENT:
            return std::make_unique<CXEvent>();
        case XNOTE:
            return std::make_unique<CXNote>();
        case XMAIL:
            return std::make_unique<CXMail>();
        case XGENERIC:
            return std::make_unique<CXGenericObject>();
        default:
            return nullptr;
    }
}

// Copy's result is not looked at, since the factory has just made an object of the same type. For
// a type the factory does not know, the result is nullptr.
std::unique_ptr<CXObject> CreateCopy(const CXObject& item) {
    std::unique_ptr<CXObject> copy = CreateXObject(item.GetType());
    if (copy) {
        copy->Copy(item);
    }
    return copy;
}

// Walks the table row by row and returns the first match; an id 9999 without a row gives "[No name
// 9999]".
Text GetParameterName(int32_t id) {
    for (const ParameterName& entry : kParameterNames) {
        if (entry.id == id) {
            return entry.name;
        }
    }
    return FormatText("[No name %d]", id);
}

// XGENERIC has no word of its own here and gives UNDEFINED TYPE, although CreateXObject accepts
// it.
Text GetXObjectTypeName(int32_t type) {
    switch (type) {
        case XCARD:
            return u"XCARD";
        case XTODO:
            return u"XTODO";
        case XEVENT:
            return u"XEVENT";
        case XNOTE:
            return u"XNOTE";
        case XMAIL:
            return u"XMAIL";
        default:
            return u"UNDEFINED TYPE";
    }
}

}  // namespace halyard
