/*
 * Decides whether two items hold the same content, returning 0 when they do and otherwise a steady
 * -1 or 1 that a sort can use. Compare is the way in: when UseIdentityKeys has switched keys on,
 * two differing keys settle the answer at once, and otherwise CompareObjects walks the parameters
 * that both sides' capabilities allow. Names, exemptions, cutting, filtering and a per-id rule are
 * applied in that order until a difference shows. The key plan repeats the choices of that walk,
 * so a change to one must be carried over to the other: keys may differ only where the walk would
 * find a difference too. Keys are cached by item address and have to be dropped when items change
 * or go away.
 */
#include "session/ComparerXObjectFullSync.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "infra/Logger.h"
#include "session/SyncSessionContext.h"
#include "toolbox/XCalendar.h"
#include "toolbox/XCard.h"
#include "toolbox/XMail.h"
#include "toolbox/XNote.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"
#include "toolbox/XTodo.h"
#include "toolbox/XUtils.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "engine.CComparerXObjectFullSync";
// A parameter is compared by capabilities only when GetAccess gives exactly this code on both
// sides.
constexpr int32_t kAccessReadWrite = 3;
// Counted over the joined and trimmed name, so a given name of 29 characters or more leaves
// nothing of the family name in the comparison.
constexpr std::ptrdiff_t kNameCompareLength = 29;
constexpr double kGeoTolerance = 0.001;

// Parameters that never take part in the content comparison: identities, times the sides set on
// their own, and mail and recurrence details that the sides do not keep alike.
bool IsExcludedFromComparison(int32_t id) {
    // GetIdentityKeyPlan and CompareObjects both ask this list, so an id added here leaves the key
    // and the walk together.
    switch (id) {
        case CXObject::PARAM_UID:
        case CXObject::PARAM_LAST_MODIFIED:
        case CXNote::PARAM_CREATION_DATE:
        case CXCard::PARAM_NAME_FORMATTED:
        case CXCard::PARAM_X400_EMAIL:
        case CXMail::PARAM_DATE:
        case CXMail::PARAM_ATTACHMENT_CHARSET:
        case CXMail::PARAM_ATTACHMENT_TYPE:
        case CXMail::PARAM_CONTENT_TYPE:
        case CXMail::PARAM_IS_READ:
        case CXMail::PARAM_PRIORITY:
        case CXCalendar::PARAM_EXDATES:
        case CXCalendar::PARAM_EXRULE:
        case CXCalendar::PARAM_RDATES:
            return true;
        default:
            return false;
    }
}

// Selects the values that FilterValue reduces to their dialling characters. A number whose id is
// not listed keeps its punctuation, and "555-1234" would then differ from "5551234".
bool IsPhoneParameter(int32_t id) {
    switch (id) {
        case CXCard::PARAM_CELL_PHONE:
        case CXCard::PARAM_HOME_FAX:
        case CXCard::PARAM_HOME_PHONE:
        case CXCard::PARAM_OTHER_PHONE:
        case CXCard::PARAM_PAGER:
        case CXCard::PARAM_WORK_FAX:
        case CXCard::PARAM_WORK_PHONE:
            return true;
        default:
            return false;
    }
}

// Parameters whose comparison is more than an equality of values (ComparePair's own rules), or
// depends on the other item or the session (the reminder, completion and due-time exemptions).
bool HasOwnComparison(int32_t id) {
    // GetIdentityKeyPlan keeps these ids out of the key. An id that gets a special case in
    // ComparePair or an exemption in CompareObjects must be added here as well, or two items that
    // the walk finds equal could get different keys and be reported as different.
    switch (id) {
        case CXCalendar::PARAM_RRULE:
        case CXMail::PARAM_FROM_NAME:
        case CXMail::PARAM_FROM_ADDR:
        case CXCard::PARAM_INTERNET_EMAIL:
        case CXTodo::PARAM_TIME_COMPLETED:
        case CXTodo::PARAM_TIME_DUE:
        case CXCalendar::PARAM_TIME_REMINDER:
        case CXCard::PARAM_GEO:
            return true;
        default:
            return false;
    }
}

// FilterParameterValue without its log lines.
void FilterValue(int32_t id, Text& value) {
    if (IsPhoneParameter(id)) {
        static constexpr std::u16string_view kKept = u"+0123456789*";
        Text filtered;
        filtered.reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i) {
            const char16_t c = value[i];
            // The index is that of the unfiltered text, so a plus sign survives only as the very
            // first character: "+49 (89) 12#3" becomes "+4989123", while "(+49) 89" becomes
            // "4989".
            if (kKept.find(c) == std::u16string_view::npos || (c == u'+' && i != 0)) {
                continue;
            }
            filtered += c;
        }
        value = std::move(filtered);
    } else if (id == CXCard::PARAM_URL) {
        // Everything up to and including the first double slash goes, whatever the case of the
        // prefix, so the http and https forms of one address compare equal. Other schemes, and
        // text with no double slash, stay as they are.
        if (value.size() >= 4 && EqualsNoCase(std::u16string_view(value).substr(0, 4), u"http")) {
            const size_t slashes = value.find(u"//");
            if (slashes != Text::npos) {
                value.erase(0, slashes + 2);
            }
        }
    }
}

// The result of GetValue is dropped here. Code that must tell a missing value from an empty one
// calls GetValue itself, as ComputeExemptions does for the reminder.
Text FirstValue(const CXObject& item, int32_t id) {
    Text value;
    item.GetValue(id, value, 0);
    return value;
}

// Covers the space and the range from tab to carriage return. Other Unicode spaces, such as the
// no-break space, are not blanks here and stay part of a name.
bool IsBlank(char16_t c) {
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// Works on the half-open range from begin to end; for text made of blanks alone the two meet and
// the result is empty.
Text Trimmed(const Text& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Given name, then a blank and the family name when there is one.
Text JoinName(const CXObject& item, int32_t givenId, int32_t familyId) {
    Text name = FirstValue(item, givenId);
    const Text family = FirstValue(item, familyId);
    if (!family.empty()) {
        // A family name that stands alone gets no blank in front. As only the joined text is
        // compared, a given name "Ann Lee" without a family name equals given "Ann" with family
        // "Lee".
        if (!name.empty()) {
            name += u' ';
        }
        name += family;
    }
    return name;
}

// All four codes have to be read/write. The two fields are compared as one joined text, so a side
// that cannot keep one of them rules out the whole check.
bool BothReadWrite(const CXObjectCapabilities& a, const CXObjectCapabilities& b, int32_t id1,
                   int32_t id2) {
    return a.GetAccess(id1) == kAccessReadWrite && a.GetAccess(id2) == kAccessReadWrite &&
           b.GetAccess(id1) == kAccessReadWrite && b.GetAccess(id2) == kAccessReadWrite;
}

// The decimal number at the front of `text` (leading blanks and a sign allowed), 0 when there is
// none. Read with a '.' decimal point whatever the process locale is.
double LeadingNumber(const Text& text) {
    std::string utf8 = ToUtf8(text);
    size_t begin = 0;
    while (begin < utf8.size() &&
           (utf8[begin] == ' ' || (utf8[begin] >= '\t' && utf8[begin] <= '\r'))) {
        ++begin;
    }
    // std::from_chars takes a minus sign but neither leading blanks nor a plus sign, hence the
    // skipping by hand. It stops at the first character that does not fit, so "+48.137 N" gives
    // 48.137; a number out of range ends as 0 like text without one.
    if (begin < utf8.size() && utf8[begin] == '+') {
        ++begin;
    }
    double value = 0.0;
    const char* first = utf8.data() + begin;
    if (std::from_chars(first, utf8.data() + utf8.size(), value).ec != std::errc()) {
        return 0.0;
    }
    return value;
}

// A record that lists no parameter at all says nothing of what the side keeps.
bool IsEmptyRecord(const CXObjectCapabilities& caps) {
    return caps.GetMaxValueCounts().empty() && caps.GetMaxLengths().empty() &&
           caps.GetAccessCodes().empty();
}

// Without what both sides keep, nothing may be left out or cut: every parameter that either
// item holds is compared, value for value.
bool ComparesEverything(const CXObjectCapabilities* pimCaps,
                        const CXObjectCapabilities* deviceCaps) {
    return pimCaps == nullptr || deviceCaps == nullptr || IsEmptyRecord(*pimCaps) ||
           IsEmptyRecord(*deviceCaps);
}

// The ids that either item holds, in ascending order.
std::vector<int32_t> HeldParameterIds(const CXObject& first, const CXObject& second) {
    std::vector<int32_t> ids;
    for (const CXObject* item : {&first, &second}) {
        for (const int32_t id : item->GetParameterIds()) {
            ids.push_back(id);
        }
    }
    // std::unique removes only neighbouring duplicates and so needs the sorted order. Ids 3, 1 of
    // one item and 3, 7 of the other give 1, 3, 7, the same whichever item comes first.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Items whose contents differ are ordered by their creation, not by their addresses: a sort
// then comes out the same in every run of the same session.
int IdentityOrder(const CXObject* first, const CXObject* second) {
    if (first == second) {
        return 0;
    }
    // Serials 4 and 9 give -1, and 1 with the arguments swapped. Two distinct items never get 0,
    // which callers would read as equal content.
    const uint64_t a = first->GetCreationSerial();
    const uint64_t b = second->GetCreationSerial();
    if (a != b) {
        return a < b ? -1 : 1;
    }
    // Reached only when two items share a serial. std::less gives a total order over unrelated
    // pointers, which the built-in operator does not promise.
    return std::less<const CXObject*>()(first, second) ? -1 : 1;
}

// The exemptions of one device/PIM pair: what the phone is known to drop.
struct Exemptions {
    // Both flags start as true, so a pair that is not one device item and one PIM item is compared
    // without exemptions.
    bool compareReminder = true;
    bool compareCompletion = true;
};

// Finds the device item by its origin and not by its position, because a sort may pass the two in
// either order. The caller makes sure that both items have the same type, so the device's type
// stands for both below.
Exemptions ComputeExemptions(const CXObject& first, const CXObject& second) {
    Exemptions result;
    const CXObject* device = nullptr;
    const CXObject* pim = nullptr;
    if (first.GetOrigin() == XORIGIN_DEVICE && second.GetOrigin() == XORIGIN_PIM) {
        device = &first;
        pim = &second;
    } else if (first.GetOrigin() == XORIGIN_PIM && second.GetOrigin() == XORIGIN_DEVICE) {
        device = &second;
        pim = &first;
    } else {
        return result;
    }
    const int32_t type = device->GetType();
    const bool completedTask =
        type == XTODO && FirstValue(*device, CXCalendar::PARAM_STATUS) == CXTodo::STATUS_COMPLETED;
    if (completedTask) {
        result.compareReminder = false;
        log::Debug(kCategory, "Do not compare AALARM for this object");
    }
    if ((type == XTODO || type == XEVENT) && result.compareReminder) {
        Text deviceReminder;
        Text pimReminder;
        // Only a reminder that the device has and the PIM lacks can be exempted here; one that
        // exists only in the PIM still counts as a difference.
        if (device->GetValue(CXCalendar::PARAM_TIME_REMINDER, deviceReminder, 0) &&
            !pim->GetValue(CXCalendar::PARAM_TIME_REMINDER, pimReminder, 0)) {
            CDateTime reminder;
            CXUtils::UtcTextToDateTime(deviceReminder, reminder, false);
            // A reminder for 09:00 is ignored when it is 10:00 and compared when it is 08:00, so
            // the same pair can turn from different to equal as time passes. Text that yields no
            // valid time leaves the comparison on.
            if (reminder.IsValid() && reminder <= CXUtils::GetCurrentLocalTime()) {
                result.compareReminder = false;
            }
        }
    }
    if (completedTask && device->GetValueCount(CXTodo::PARAM_TIME_COMPLETED) == 0) {
        result.compareCompletion = false;
        log::Debug(kCategory,
                   "Status is COMPLETED but the phone did not send a complete time do not compare "
                   "this field with the one from pim");
    }
    return result;
}

// Serves the debug log alone and has no say in the result. The code units are written in hex so
// that line ends and other invisible characters at the end of the longer value can be seen.
void LogLengthDifference(const Text& pimValue, const Text& deviceValue) {
    const bool pimLonger = pimValue.size() > deviceValue.size();
    const Text& longer = pimLonger ? pimValue : deviceValue;
    const size_t difference =
        pimLonger ? pimValue.size() - deviceValue.size() : deviceValue.size() - pimValue.size();
    if (difference < 1 || difference > 11) {
        return;
    }
    // Shows the surplus characters with up to six before them: lengths 20 and 18 give a tail of 8.
    // The limit matters for short text: "abc" against an empty value would ask for 9 of 3
    // characters, and the unsigned subtraction below would wrap.
    const size_t tailLength = std::min(difference + 6, longer.size());
    const Text tail = longer.substr(longer.size() - tailLength);
    std::string line = pimLonger ? Format(
                                       "FindEqualObjectFullSync: szValue is %d characters longer,  "
                                       "szValue.Right() = [%s] = ",
                                       static_cast<int>(difference), tail)
                                 : Format(
                                       "FindEqualObjectFullSync: szDeviceValue is %d characters "
                                       "longer, szDeviceValue.Right() = [%s] = ",
                                       static_cast<int>(difference), tail);
    for (char16_t c : tail) {
        line += Format(" %04X", static_cast<unsigned>(c));
    }
    log::Debug(kCategory, line);
}

bool CompareGeo(const Text& pimValue, const Text& deviceValue) {
    const size_t pimComma = pimValue.find(u',');
    const size_t deviceComma = deviceValue.find(u',');
    // A position that has no comma, or nothing before it, cannot be compared and counts as equal,
    // so an unreadable value on one side does not by itself separate two contacts.
    if (pimComma == Text::npos || pimComma == 0 || deviceComma == Text::npos || deviceComma == 0) {
        log::Debug(kCategory, "No comma found in GEO field or invalid data");
        return true;
    }
    const double pimLatitude = LeadingNumber(pimValue.substr(0, pimComma));
    const double pimLongitude = LeadingNumber(pimValue.substr(pimComma + 1));
    const double deviceLatitude = LeadingNumber(deviceValue.substr(0, deviceComma));
    const double deviceLongitude = LeadingNumber(deviceValue.substr(deviceComma + 1));
    // Latitude and longitude must each be closer than the tolerance. 48.1370 and 48.1375 are
    // 0.0005 apart and match; 48.137 and 48.139 are 0.002 apart and do not.
    const bool equal = std::fabs(pimLatitude - deviceLatitude) < kGeoTolerance &&
                       std::fabs(pimLongitude - deviceLongitude) < kGeoTolerance;
    log::Debug(kCategory, "Geo from dev %f,%f (%s), from Pim %f,%f (%s), Equal = %d",
               deviceLatitude, deviceLongitude, deviceValue, pimLatitude, pimLongitude, pimValue,
               equal ? 1 : 0);
    if (!equal) {
        log::Debug(kCategory, "GEO fields not equal");
    }
    return equal;
}

// Equality but for case. GetIdentityKey folds values to match this rule, so the two have to change
// together. Log lines are written only for values that differ.
bool CompareDefault(int32_t id, const Text& pimValue, const Text& deviceValue) {
    if (EqualsNoCase(pimValue, deviceValue)) {
        return true;
    }
    log::Debug(kCategory, "FindEqualObjectFullSync: Comparing %s (%d), Pim = %s, Device = %s",
               GetParameterName(id), id, pimValue, deviceValue);
    log::Debug(kCategory, "FindEqualObjectFullSync: Pim Length = %d, Device Length = %d",
               static_cast<int>(pimValue.size()), static_cast<int>(deviceValue.size()));
    LogLengthDifference(pimValue, deviceValue);
    return false;
}

// The per-id rule for one pair of values after cutting and filtering.
bool ComparePair(int32_t id, const CXObject& pim, const CXObject& device, const Text& pimValue,
                 const Text& deviceValue) {
    switch (id) {
        case CXCalendar::PARAM_RRULE: {
            // The two value texts count only if one of the items is not a CXCalendar. Otherwise
            // the items themselves are compared, as CompareRecurrency works on whole objects and
            // not on the text of the rule.
            const auto* pimCalendar = dynamic_cast<const CXCalendar*>(&pim);
            const auto* deviceCalendar = dynamic_cast<const CXCalendar*>(&device);
            if (pimCalendar == nullptr || deviceCalendar == nullptr) {
                return CompareDefault(id, pimValue, deviceValue);
            }
            const bool same = pimCalendar->CompareRecurrency(deviceCalendar);
            log::Debug(kCategory, "FindEqualObjectFullSync: CompareRecurrency(...) = %s",
                       same ? "true" : "false");
            return same;
        }
        case CXMail::PARAM_FROM_NAME:
        case CXMail::PARAM_FROM_ADDR:
            // For a draft the sender is not held against the other item, whatever it says. Only
            // the folder of the item passed as `pim` is looked at.
            if (FirstValue(pim, CXMail::PARAM_PARENT_FOLDER) == CXMail::FOLDER_DRAFT) {
                return true;
            }
            if (EqualsNoCase(pimValue, deviceValue)) {
                return true;
            }
            log::Debug(kCategory,
                       "FindEqualObjectFullSync: Param %s (%d) differs, Pim = %s, Device = %s",
                       GetParameterName(id), id, pimValue, deviceValue);
            return false;
        case CXCard::PARAM_INTERNET_EMAIL:
            // The marker in the second item's value matches every address in the first. An address
            // that only one item has never gets here, as the walk in CompareObjects settles it.
            if (deviceValue == CXMail::NO_LOOKUP) {
                return true;
            }
            return CompareDefault(id, pimValue, deviceValue);
        case CXTodo::PARAM_TIME_COMPLETED: {
            // A completion time means something only when both tasks are completed. If either is
            // not, the times are passed over, and a difference in status is left to the status
            // parameter's own comparison.
            if (!EqualsNoCase(FirstValue(pim, CXCalendar::PARAM_STATUS),
                              CXTodo::STATUS_COMPLETED) ||
                !EqualsNoCase(FirstValue(device, CXCalendar::PARAM_STATUS),
                              CXTodo::STATUS_COMPLETED)) {
                return true;
            }
            // Only the first 8 characters count, so times that differ from the ninth character on
            // are equal.
            const Text pimDate = CutText(pimValue, 8);
            const Text deviceDate = CutText(deviceValue, 8);
            if (EqualsNoCase(pimDate, deviceDate)) {
                return true;
            }
            log::Debug(kCategory,
                       "FindEqualObjectFullSync (Exception CXTodo::PARAM_TIME_COMPLETED): "
                       "Comparing %s (%d), Pim = %s, Device = %s",
                       GetParameterName(id), id, pimDate, deviceDate);
            return false;
        }
        case CXCard::PARAM_GEO:
            return CompareGeo(pimValue, deviceValue);
        default:
            return CompareDefault(id, pimValue, deviceValue);
    }
}

// Whether the name check compares the names (first) and the yomi names (second).
std::pair<bool, bool> NameChecksApply(const CXObjectCapabilities& pimCaps,
                                      const CXObjectCapabilities& deviceCaps) {
    // The two checks are independent of each other. The key plan and CompareObjects both take
    // their decision from here, so that a key holds a name only when the walk compares it.
    return {BothReadWrite(pimCaps, deviceCaps, CXCard::PARAM_NAME_GIVEN, CXCard::PARAM_NAME_FAMILY),
            BothReadWrite(pimCaps, deviceCaps, CXCard::PARAM_YOMI_FIRST_NAME,
                          CXCard::PARAM_YOMI_LAST_NAME)};
}

// A name as the name check compares it: blanks at both ends trimmed, cut to 29 characters.
Text ComparedName(const Text& name) {
    // Trimming comes first so that leading blanks do not use up the 29 characters. The key is
    // built from the same form.
    return CutText(Trimmed(name), kNameCompareLength);
}

// The name check of contacts; false when the names differ.
bool CompareNames(const CXObject& pim, const CXObject& device, std::pair<bool, bool> checks) {
    Text pimName = JoinName(pim, CXCard::PARAM_NAME_GIVEN, CXCard::PARAM_NAME_FAMILY);
    Text deviceName = JoinName(device, CXCard::PARAM_NAME_GIVEN, CXCard::PARAM_NAME_FAMILY);
    Text pimYomi = JoinName(pim, CXCard::PARAM_YOMI_FIRST_NAME, CXCard::PARAM_YOMI_LAST_NAME);
    Text deviceYomi = JoinName(device, CXCard::PARAM_YOMI_FIRST_NAME, CXCard::PARAM_YOMI_LAST_NAME);
    // Steers the log lines only; whether the yomi names are compared depends on `checks`.
    const bool hasYomi = !pimYomi.empty() || !deviceYomi.empty();

    log::Debug(kCategory, "VELD_Special_Name_Comparison: Pim Name=\"%s\", Device Name=\"%s\"",
               pimName, deviceName);
    if (hasYomi) {
        log::Debug(kCategory,
                   "VELD_Special_Name_Comparison: Pim YOMI Name=\"%s\", Device YOMI Name=\"%s\"",
                   pimYomi, deviceYomi);
    }
    pimName = ComparedName(pimName);
    deviceName = ComparedName(deviceName);
    pimYomi = ComparedName(pimYomi);
    deviceYomi = ComparedName(deviceYomi);
    log::Debug(kCategory,
               "VELD_Special_Name_Comparison (TRIMMED): obj1 Name=\"%s\", obj2 Name=\"%s\"",
               pimName, deviceName);
    if (hasYomi) {
        log::Debug(
            kCategory,
            "VELD_Special_Name_Comparison (TRIMMED): obj1 YOMI Name=\"%s\", obj2 YOMI Name=\"%s\"",
            pimYomi, deviceYomi);
    }

    // Stays true when neither check applies, which leaves the decision to the parameter walk. The
    // second check runs even after the first has failed, so the log shows both results.
    bool equal = true;
    const auto [compareNames, compareYomi] = checks;
    if (compareNames) {
        // Case counts here, unlike in CompareDefault. GetIdentityKey therefore puts names into the
        // key without folding them.
        if (pimName != deviceName) {
            log::Debug(kCategory, "Names not equal!!!");
            equal = false;
        }
    } else {
        log::Debug(kCategory, "Not comparing name since access parameters not set to read/write!");
    }
    if (compareYomi) {
        if (pimYomi != deviceYomi) {
            log::Debug(kCategory, "YOMI Names not equal!!!");
            equal = false;
        }
    } else {
        log::Debug(kCategory,
                   "Not comparing YOMI name since access parameters not set to read/write!");
    }
    return equal;
}

}  // namespace

// The context may be null: each use checks for it. Without one, CompareObjects compares everything
// and UseIdentityKeys leaves the keys off.
CComparerXObjectFullSync::CComparerXObjectFullSync(CSyncSessionContext* context)
    : m_context(context) {
    log::Debug(kCategory, "Create");
}

CComparerXObjectFullSync::~CComparerXObjectFullSync() = default;

int CComparerXObjectFullSync::Compare(CXObject* first, CXObject* second) {
    if (m_useKeys) {
        const Text* firstKey = KeyOf(first);
        const Text* secondKey = KeyOf(second);
        // Keys can only prove a difference. They leave out parameters with rules of their own, so
        // equal keys, or an item without a key, still need the full comparison. Both paths end in
        // IdentityOrder and so sort different items alike.
        if (firstKey != nullptr && secondKey != nullptr && *firstKey != *secondKey) {
            return IdentityOrder(first, second);
        }
    }
    return CompareObjects(first, second);
}

// Prepares Compare for many calls on items of one type, for instance in a sort. The plan is taken
// from the capabilities as they are now; after a change to them this has to be called again.
void CComparerXObjectFullSync::UseIdentityKeys(int32_t type) {
    DropIdentityKeys();
    // At debug level the keys stay off, since a pair settled by its keys would skip the log lines
    // of CompareObjects.
    if (log::IsLevelEnabled(log::LEVEL_DEBUG) || !GetIdentityKeyPlan(type, m_keyPlan)) {
        return;
    }
    m_useKeys = true;
    m_keyType = type;
}

// Has to be called before items are changed or destroyed and others compared. The cache knows an
// item only by its address, so a new item at an old address would be given the old key.
void CComparerXObjectFullSync::DropIdentityKeys() {
    m_useKeys = false;
    m_keys.clear();
}

const Text* CComparerXObjectFullSync::KeyOf(const CXObject* item) {
    // The entry is made before the key is tried. When no key can be built it stays empty and the
    // attempt is not repeated. Compare still holds the first item's pointer while the second call
    // may insert, so the container must not move its elements on insertion; std::map and
    // std::unordered_map keep that promise.
    auto [entry, added] = m_keys.try_emplace(item);
    if (added) {
        Text key;
        // The plan fits one type only; an item of another type gets no key and goes through
        // CompareObjects.
        if (item->GetType() == m_keyType && GetIdentityKey(m_keyPlan, *item, key)) {
            entry->second = std::move(key);
        }
    }
    return entry->second ? &*entry->second : nullptr;
}

void CComparerXObjectFullSync::FilterParameterValue(int32_t id, Text& value) {
    if (IsPhoneParameter(id)) {
        // FilterValue changes the text in place, so the old form has to be copied for the log
        // line.
        const Text old = value;
        FilterValue(id, value);
        log::Debug(kCategory, "Filtered phone number from %s to %s", old, value);
    } else if (id == CXCard::PARAM_URL) {
        FilterValue(id, value);
        log::Debug(kCategory, "Filtered URL to %s", value);
    }
}

// Lists what a key may contain: only parts that CompareObjects is bound to compare by plain value.
// False means that no key can be used and every pair needs the full comparison.
bool CComparerXObjectFullSync::GetIdentityKeyPlan(int32_t type, IdentityKeyPlan& plan) const {
    plan = IdentityKeyPlan();
    const CXObjectCapabilities* pimCaps =
        m_context != nullptr ? m_context->GetPimCapabilities(type) : nullptr;
    const CXObjectCapabilities* deviceCaps =
        m_context != nullptr ? m_context->GetDeviceCapabilities(type) : nullptr;
    // Covers each case in which CompareObjects compares everything, since an empty record has no
    // value counts either. A plan thus exists only where the walk goes by capabilities.
    if (pimCaps == nullptr || deviceCaps == nullptr || pimCaps->GetMaxValueCounts().empty() ||
        deviceCaps->GetMaxValueCounts().empty()) {
        return false;
    }
    if (type == XCARD) {
        std::tie(plan.compareNames, plan.compareYomi) = NameChecksApply(*pimCaps, *deviceCaps);
    }
    // The same walk as CompareObjects, keeping the parameters that it compares by value alone.
    for (const auto& [id, deviceCount] : deviceCaps->GetMaxValueCounts()) {
        if (IsExcludedFromComparison(id) || HasOwnComparison(id) ||
            pimCaps->GetAccess(id) != kAccessReadWrite ||
            deviceCaps->GetAccess(id) != kAccessReadWrite) {
            continue;
        }
        const int32_t pimCount = pimCaps->GetMaxValueCount(id);
        if (pimCount == 0) {
            continue;
        }
        // The smaller count and the smaller length are taken, as in the walk: with room for 3
        // values in the PIM and 1 on the device, only the first goes into the key.
        const int32_t count = std::min(pimCount, deviceCount);
        const std::ptrdiff_t maxLength =
            std::min(pimCaps->GetMaxLength(id), deviceCaps->GetMaxLength(id));
        // Leaving a parameter out only makes the key coarser. Values cut to nothing all compare
        // equal, yet unlike a missing one: such a parameter would make every item unkeyed.
        if (count <= 0 || maxLength <= 0) {
            continue;
        }
        plan.parts.push_back({id, count, maxLength});
    }
    // A plan without parts would give every item the same empty key, which could never tell two
    // items apart.
    return plan.compareNames || plan.compareYomi || !plan.parts.empty();
}

// False means that this item has no usable key, not that anything failed; `key` is then empty and
// Compare falls back to CompareObjects.
bool CComparerXObjectFullSync::GetIdentityKey(const IdentityKeyPlan& plan, const CXObject& item,
                                              Text& key) {
    key.clear();
    auto append = [&key](const Text& part) {
        // Each part is preceded by its length, so that no two lists of parts give one key.
        const size_t size = part.size();
        // The length goes in as two 16-bit halves, the low one first: 70000 becomes 0x1170 and
        // 0x0001. Without it the parts "ab", "c" and "a", "bc" would both read "abc".
        key += static_cast<char16_t>(size & 0xFFFF);
        key += static_cast<char16_t>((size >> 16) & 0xFFFF);
        key += part;
    };
    if (plan.compareNames) {
        append(ComparedName(JoinName(item, CXCard::PARAM_NAME_GIVEN, CXCard::PARAM_NAME_FAMILY)));
    }
    if (plan.compareYomi) {
        append(ComparedName(
            JoinName(item, CXCard::PARAM_YOMI_FIRST_NAME, CXCard::PARAM_YOMI_LAST_NAME)));
    }
    Text value;
    for (const IdentityKeyPlan::Part& part : plan.parts) {
        for (int32_t k = 0; k < part.count; ++k) {
            if (!item.GetValue(part.id, value, k) || value.empty()) {
                // The empty part holds the place of the missing value, so that later values are
                // still matched by position.
                append(Text());
                continue;
            }
            // A value alone on one side counts as missing when it filters to nothing or is the
            // no-lookup marker; two present values are equal when their cut and filtered forms
            // are equal but for case.
            Text whole = value;
            // Filtered without cutting, because the walk judges a value that exists on one side
            // only by its full text.
            FilterValue(part.id, whole);
            const bool countsAsMissing = whole.empty() || value == CXMail::NO_LOOKUP;
            if (static_cast<std::ptrdiff_t>(value.size()) > part.maxLength) {
                value = CutText(value, part.maxLength);
            }
            FilterValue(part.id, value);
            // Such a value equals a missing one in one comparison but acts differently against a
            // present one, so no single key fits it. With a length of 4 the phone value "----5"
            // filters to "5" whole but to nothing once cut, and gives no key. "n/a" filters to
            // nothing both ways and is stored like a missing value.
            if (countsAsMissing != value.empty()) {
                key.clear();
                return false;
            }
            // EqualsNoCase folds exactly what ToLowerAscii folds.
            append(ToLowerAscii(value));
        }
    }
    return true;
}

// Works out the plan anew on each call. For many items, make the plan once and use the other
// overload.
bool CComparerXObjectFullSync::GetIdentityKey(int32_t type, const CXObject& item, Text& key) const {
    IdentityKeyPlan plan;
    if (!GetIdentityKeyPlan(type, plan)) {
        key.clear();
        return false;
    }
    return GetIdentityKey(plan, item, key);
}

int CComparerXObjectFullSync::CompareObjects(const CXObject* pim, const CXObject* device) const {
    const auto uid = log::Lazy([pim] {
        Text text;
        pim->GetUID(text);
        return text;
    });
    log::Debug(kCategory, "CompareObjects (UID = %s)", uid);

    const int32_t type = pim->GetType();
    const CXObjectCapabilities* pimCaps =
        m_context != nullptr ? m_context->GetPimCapabilities(type) : nullptr;
    const CXObjectCapabilities* deviceCaps =
        m_context != nullptr ? m_context->GetDeviceCapabilities(type) : nullptr;
    // When this is false both capability pointers are known to be non-null, which the dereferences
    // below depend on.
    const bool compareAll = ComparesEverything(pimCaps, deviceCaps);
    if (compareAll) {
        log::Error(kCategory, "CompareObjects No Capabilities (UID = %s)", uid);
        log::Debug(kCategory, "CompareObjects: comparing every parameter that either item holds");
    }

    // Items of different types are never equal: the name check and the walk are skipped, and the
    // pair goes straight to IdentityOrder.
    bool equal = device->GetType() == type;
    if (equal && type == XCARD) {
        equal = CompareNames(*pim, *device,
                             compareAll ? std::pair<bool, bool>{true, true}
                                        : NameChecksApply(*pimCaps, *deviceCaps));
    }
    const Exemptions exemptions =
        device->GetType() == type ? ComputeExemptions(*pim, *device) : Exemptions{};
    const bool tasksFullSync = m_context != nullptr && m_context->IsFullSync(XTODO);

    // Each id with how many values to compare and the length they are cut to (-1: uncut).
    struct Walked {
        int32_t id;
        int32_t count;
        std::ptrdiff_t maxLength;
    };
    std::vector<Walked> walk;
    if (compareAll) {
        for (const int32_t id : HeldParameterIds(*pim, *device)) {
            // The larger count is taken so that a surplus value is noticed: with 2 values against
            // 1, the second position is found on one side only and counts as a difference.
            walk.push_back({id, std::max(pim->GetValueCount(id), device->GetValueCount(id)), -1});
        }
    } else {
        for (const auto& [id, deviceCount] : deviceCaps->GetMaxValueCounts()) {
            if (pimCaps->GetAccess(id) != kAccessReadWrite ||
                deviceCaps->GetAccess(id) != kAccessReadWrite) {
                continue;
            }
            const int32_t pimCount = pimCaps->GetMaxValueCount(id);
            if (pimCount == 0) {
                continue;
            }
            // Neither side is blamed for what the other cannot keep. Room for 3 values against 1
            // compares the first alone, and lengths of 255 and 50 cut both texts to 50.
            walk.push_back({id, std::min(pimCount, deviceCount),
                            std::min(pimCaps->GetMaxLength(id), deviceCaps->GetMaxLength(id))});
        }
    }

    for (const Walked& entry : walk) {
        if (!equal) {
            break;
        }
        const int32_t id = entry.id;
        if (IsExcludedFromComparison(id)) {
            continue;
        }
        // The due time is left out whenever tasks are in full sync, while the other two depend on
        // this pair of items.
        if ((id == CXTodo::PARAM_TIME_COMPLETED && !exemptions.compareCompletion) ||
            (id == CXCalendar::PARAM_TIME_REMINDER && !exemptions.compareReminder) ||
            (id == CXTodo::PARAM_TIME_DUE && tasksFullSync)) {
            continue;
        }
        // Values are matched by position, so the same values in a different order count as
        // different.
        for (int32_t k = 0; k < entry.count && equal; ++k) {
            Text pimValue;
            Text deviceValue;
            const bool hasPim = pim->GetValue(id, pimValue, k);
            const bool hasDevice = device->GetValue(id, deviceValue, k);
            if (!hasPim && !hasDevice) {
                break;
            }
            if (hasPim != hasDevice) {
                const Text& only = hasPim ? pimValue : deviceValue;
                if (only.empty()) {
                    continue;
                }
                // A value on one side only is a difference if something remains after filtering. A
                // phone number of "n/a" filters to nothing and passes as missing, and so does the
                // no-lookup marker.
                Text filtered = only;
                FilterParameterValue(id, filtered);
                if (!filtered.empty() && only != CXMail::NO_LOOKUP) {
                    log::Debug(kCategory,
                               hasPim ? "FindEqualObjectFullSync: Param %s (%d) = %s exists only "
                                        "in Pim"
                                      : "FindEqualObjectFullSync: Param %s (%d) = %s exists only "
                                        "in Device",
                               GetParameterName(id), id, only);
                    equal = false;
                }
                continue;
            }
            // Cutting must come before filtering, as a side with less room keeps the start of the
            // raw text. Cut to 10, "+49 89 1234567" becomes "+49 89 123" and filters to
            // "+4989123", just like a stored copy that was cut. Filtering first would leave
            // "+498912345" and a false difference.
            if (entry.maxLength >= 0) {
                if (static_cast<std::ptrdiff_t>(pimValue.size()) > entry.maxLength) {
                    pimValue = CutText(pimValue, entry.maxLength);
                }
                if (static_cast<std::ptrdiff_t>(deviceValue.size()) > entry.maxLength) {
                    deviceValue = CutText(deviceValue, entry.maxLength);
                }
            }
            FilterParameterValue(id, pimValue);
            FilterParameterValue(id, deviceValue);
            equal = ComparePair(id, *pim, *device, pimValue, deviceValue);
        }
    }

    if (equal) {
        return 0;
    }
    log::Debug(kCategory, "CompareObjects: No match for UID = %s", uid);
    // Two distinct items get -1 or 1 here, never 0, so a difference found above cannot be lost.
    return IdentityOrder(pim, device);
}

}  // namespace halyard
