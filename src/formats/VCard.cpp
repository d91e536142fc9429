// Contacts: vCard 2.1, 3.0 and 4.0 components and CXCard items.
#include "formats/VCard_p.h"

#include <array>
#include <optional>

#include "formats/Time_p.h"
#include "platform/Text.h"
#include "toolbox/XCard.h"

namespace halyard::formats_detail {

namespace {

using C = CXCard;

// Field keys, passed as int to Write and stored in Claims. They must not be negative: Claims uses
// -1 for an unclaimed line and -2 - key for a shadowed one.
enum Key {
    K_UID,
    K_REV,
    K_FN,
    K_N,
    K_BDAY,
    K_ADR_HOME,
    K_ADR_WORK,
    K_TEL_HOME,
    K_FAX_HOME,
    K_TEL_WORK,
    K_FAX_WORK,
    K_CELL,
    K_PAGER,
    K_TEL_OTHER,
    K_EMAIL,
    K_EMAIL_X400,
    K_TITLE,
    K_ROLE,
    K_ORG,
    K_NOTE,
    K_URL,
    K_GEO,
    K_YOMI_FIRST,
    K_YOMI_LAST,
    K_ACCURACY,
    K_DATUM,
    K_WV_ID,
};

// The order is that of the ADR components. ReadAdr and Write match ids to components by index
// alone, so reordering would put a street into the city.
constexpr std::array<int32_t, 7> kHomeAdr = {
    C::PARAM_HOME_ADDR_POST_OFFICE, C::PARAM_HOME_ADDR_EXTENDED, C::PARAM_HOME_ADDR_STREET,
    C::PARAM_HOME_ADDR_LOCALITY,    C::PARAM_HOME_ADDR_REGION,   C::PARAM_HOME_ADDR_POSTAL_CODE,
    C::PARAM_HOME_ADDR_COUNTRY};
constexpr std::array<int32_t, 7> kWorkAdr = {
    C::PARAM_WORK_ADDR_POST_OFFICE, C::PARAM_WORK_ADDR_EXTENDED, C::PARAM_WORK_ADDR_STREET,
    C::PARAM_WORK_ADDR_LOCALITY,    C::PARAM_WORK_ADDR_REGION,   C::PARAM_WORK_ADDR_POSTAL_CODE,
    C::PARAM_WORK_ADDR_COUNTRY};
// In the order of the N components, family name first; matched by index like the addresses.
constexpr std::array<int32_t, 5> kName = {C::PARAM_NAME_FAMILY, C::PARAM_NAME_GIVEN,
                                          C::PARAM_NAME_ADDITIONAL, C::PARAM_NAME_PREFIX,
                                          C::PARAM_NAME_SUFFIX};

// Single-valued-per-line text properties: key, property name, parameter id.
struct SimpleProp {
    Key key;
    const char* name;
    int32_t id;
};
// Drives AllFields, Read and Write alike, so a new row is mapped in all three. Read appends one
// value per line, except for UID, FN and BDAY, which it takes once.
constexpr SimpleProp kSimple[] = {
    {K_UID, "UID", CXObject::PARAM_UID},
    {K_FN, "FN", C::PARAM_NAME_FORMATTED},
    {K_BDAY, "BDAY", C::PARAM_BIRTHDAY},
    {K_TITLE, "TITLE", C::PARAM_TITLE},
    {K_ROLE, "ROLE", C::PARAM_ROLE},
    {K_NOTE, "NOTE", C::PARAM_COMMENT},
    {K_URL, "URL", C::PARAM_URL},
    {K_YOMI_FIRST, "X-PHONETIC-FIRST-NAME", C::PARAM_YOMI_FIRST_NAME},
    {K_YOMI_LAST, "X-PHONETIC-LAST-NAME", C::PARAM_YOMI_LAST_NAME},
    {K_ACCURACY, "X-HALYARD-ACCURACY", C::PARAM_ACCURACY},
    {K_DATUM, "X-HALYARD-GEODETIC-DATUM", C::PARAM_GEODETIC_DATUM},
    {K_WV_ID, "X-WV-ID", C::PARAM_WIRELESS_VILLAGE_ID},
};

// Phone kinds: key, parameter id, the TYPE words written (upper case; 4.0 writes them lower).
struct PhoneKind {
    Key key;
    int32_t id;
    std::vector<const char*> types;
};
// Joins each phone key to its parameter and to the words written for it. The words must lead
// PhoneKey back to the same key, or a written number would return as another kind: a lone VOICE
// does, because PhoneKey does not look at it and ends at K_TEL_OTHER.
const std::vector<PhoneKind>& PhoneKinds() {
    static const std::vector<PhoneKind> kinds = {
        {K_TEL_HOME, C::PARAM_HOME_PHONE, {"HOME", "VOICE"}},
        {K_FAX_HOME, C::PARAM_HOME_FAX, {"HOME", "FAX"}},
        {K_TEL_WORK, C::PARAM_WORK_PHONE, {"WORK", "VOICE"}},
        {K_FAX_WORK, C::PARAM_WORK_FAX, {"WORK", "FAX"}},
        {K_CELL, C::PARAM_CELL_PHONE, {"CELL"}},
        {K_PAGER, C::PARAM_PAGER, {"PAGER"}},
        {K_TEL_OTHER, C::PARAM_OTHER_PHONE, {"VOICE"}},
    };
    return kinds;
}

// The order of the tests settles lines with several types. FAX comes first, so WORK,FAX is a work
// fax and not a work phone; CELL,WORK is a cell phone. A fax without WORK counts as a home fax.
Key PhoneKey(const ContentLine& l) {
    if (l.HasType("FAX")) {
        return l.HasType("WORK") ? K_FAX_WORK : K_FAX_HOME;
    }
    if (l.HasType("CELL")) {
        return K_CELL;
    }
    if (l.HasType("PAGER")) {
        return K_PAGER;
    }
    if (l.HasType("WORK")) {
        return K_TEL_WORK;
    }
    if (l.HasType("HOME")) {
        return K_TEL_HOME;
    }
    return K_TEL_OTHER;
}

// Built once, on the first call. The order is also the order of the lines in a new card, and all
// fields pair their lines, so a merge can rewrite one phone number and leave its neighbours alone.
const std::vector<FieldDef>& AllFields() {
    static const std::vector<FieldDef> fields = [] {
        std::vector<FieldDef> f;
        for (const SimpleProp& s : kSimple) {
            f.push_back({s.key, {s.id}, true});
        }
        f.push_back({K_REV, {CXObject::PARAM_LAST_MODIFIED}, true});
        f.push_back({K_N, {kName.begin(), kName.end()}, true});
        f.push_back({K_ADR_HOME, {kHomeAdr.begin(), kHomeAdr.end()}, true});
        f.push_back({K_ADR_WORK, {kWorkAdr.begin(), kWorkAdr.end()}, true});
        for (const PhoneKind& p : PhoneKinds()) {
            f.push_back({p.key, {p.id}, true});
        }
        f.push_back({K_EMAIL, {C::PARAM_INTERNET_EMAIL}, true});
        f.push_back({K_EMAIL_X400, {C::PARAM_X400_EMAIL}, true});
        f.push_back({K_ORG, {C::PARAM_ORG_NAME, C::PARAM_ORG_UNIT}, true});
        f.push_back({K_GEO, {C::PARAM_GEO}, true});
        return f;
    }();
    return fields;
}

// "lat;lon" of GEO in any version's form ("48.3;14.28", "48.3,14.28", "geo:48.3,14.28;u=10");
// nullopt for anything but two decimal numbers.
std::optional<std::string> ParseGeo(std::string v) {
    if (v.rfind("geo:", 0) == 0) {
        // Cut at the semicolon only after the URI prefix: there it starts parameters, while in the
        // older form it separates the two numbers.
        v = v.substr(4);
        size_t semi = v.find(';');  // uncertainty and other URI parameters
        if (semi != std::string::npos) {
            v.resize(semi);
        }
    }
    // Splits at the first separator, so a third number such as an altitude stays in the longitude
    // part and makes it fail the number test.
    size_t sep = v.find_first_of(";,");
    if (sep == std::string::npos) {
        return std::nullopt;
    }
    // Accepts an optional sign, digits and one dot; spaces and exponents fail. It checks the form,
    // not whether the value is a possible coordinate.
    auto number = [](std::string_view s) {
        size_t i = 0, digits = 0;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
            ++i;
        }
        bool dot = false;
        for (; i < s.size(); ++i) {
            if (s[i] >= '0' && s[i] <= '9') {
                ++digits;
            } else if (s[i] == '.' && !dot) {
                dot = true;
            } else {
                return false;
            }
        }
        return digits > 0 && digits <= 20;
    };
    std::string lat = v.substr(0, sep), lon = v.substr(sep + 1);
    if (!number(lat) || !number(lon)) {
        return std::nullopt;
    }
    // Both numbers are kept as text, so no digits are lost to rounding.
    return lat + ";" + lon;
}

}  // namespace

// The version fixes how Components unescapes values and how Line writes them, so it has to be that
// of the card being handled.
VCardMapper::VCardMapper(VCardVersion version) : m_version(version) {}

const std::vector<FieldDef>& VCardMapper::Fields() const {
    return AllFields();
}

// Contact values are read and written here without attributes, so a comparison by value is enough.
bool VCardMapper::AttributesMatter(int32_t) const {
    return false;
}

// The first VERSION line decides, compared by prefix so that trailing text does no harm. A missing
// or unknown version is read as 2.1.
VCardVersion VCardVersionOf(const Document& doc, const Component& comp) {
    for (size_t p : comp.props) {
        const ContentLine& l = doc.lines[p];
        if (l.name == "VERSION") {
            std::string v = SanitizeUtf8(l.value);
            if (v.rfind("4.0", 0) == 0) {
                return VCardVersion::V40;
            }
            if (v.rfind("3.0", 0) == 0) {
                return VCardVersion::V30;
            }
            return VCardVersion::V21;
        }
    }
    return VCardVersion::V21;
}

// The decoded components of a line's value: split on ';' (when structured), unescaped by the
// line's own version rules.
std::vector<std::string> VCardMapper::Components(const ContentLine& l, bool structured) const {
    bool legacy = m_version == VCardVersion::V21;
    // Looks at the line and not at the card's version, so an encoded line inside a 3.0 card is
    // decoded as well. The type test catches the bare QUOTED-PRINTABLE word of 2.1.
    bool encoded =
        l.FindParam("ENCODING") || l.FindParam("CHARSET") || l.HasType("QUOTED-PRINTABLE");
    // Undoes the steps of Line in reverse: the encoding was put over the escaped and joined text,
    // so it comes off before the split, and unescaping comes last.
    std::string raw = encoded ? DecodeLegacyValue(l) : l.value;
    std::vector<std::string> parts;
    if (structured) {
        // Splitting before unescaping keeps an escaped semicolon inside its component.
        parts = SplitEscaped(raw, ';');
    } else {
        // Exactly one part, which is why Read can take element 0 of an unstructured value without
        // a check.
        parts.push_back(raw);
    }
    for (std::string& p : parts) {
        p = NormalizeNewlines(SanitizeUtf8(legacy ? UnescapeLegacy(p) : Unescape(p)));
    }
    return parts;
}

// Goes through the properties once and fills `item` and `claims` together. A line that is stored
// gets its field key; a repeat of a once-only property is shadowed; the rest stays unclaimed, so a
// merge copies it unchanged. Untyped addresses wait for a second pass.
void VCardMapper::Read(const Document& doc, const Component& comp, CXObject& item, Claims& claims,
                       std::vector<FormatIssue>& issues) const {
    std::vector<size_t> untypedAdr;
    bool homeAdr = false, workAdr = false, haveN = false;
    // Counts what the item already holds. The once-only checks build on it, so a value present
    // before the call would make the first line count as a repeat.
    auto count = [&](int32_t id) { return item.GetValueCount(id); };
    for (size_t idx : comp.props) {
        const ContentLine& l = doc.lines[idx];
        const std::string& n = l.name;
        bool claimed = true;
        Key key = K_UID;
        if (n == "VERSION") {
            // Stored but not claimed: the version belongs to no field, so a merge leaves the line
            // as it is.
            SetUtf8At(item, CXObject::PARAM_VERSION, 0, SanitizeUtf8(l.value));
            continue;
        }
        const SimpleProp* simple = nullptr;
        for (const SimpleProp& s : kSimple) {
            if (n == s.name) {
                simple = &s;
            }
        }
        if (simple) {
            key = simple->key;
            std::string v = Components(l, false)[0];
            if (simple->id == CXObject::PARAM_UID || simple->id == C::PARAM_NAME_FORMATTED ||
                simple->id == C::PARAM_BIRTHDAY) {
                if (count(simple->id) > 0) {
                    claims.Shadow(idx, key);  // one value only; later lines stay as they are
                    continue;
                }
            }
            AddUtf8(item, simple->id, v);
        } else if (n == "REV") {
            key = K_REV;
            // Parsed before the check for a repeat, so an unreadable REV is neither claimed nor
            // shadowed and a later good one can still be taken.
            auto epoch = ParseUtcText(SanitizeUtf8(l.value));
            if (!epoch) {
                issues.push_back({l.lineNo, "REV is not a date-time; ignored"});
                continue;
            }
            if (count(CXObject::PARAM_LAST_MODIFIED) > 0) {
                claims.Shadow(idx, key);
                continue;
            }
            // Stored in the item's UTC form: 2024-01-31T10:00:00+01:00 becomes 20240131T090000Z.
            SetUtf8At(item, CXObject::PARAM_LAST_MODIFIED, 0, UtcText(*epoch));
        } else if (n == "N") {
            key = K_N;
            // A flag instead of a value count, so an N line with nothing in it still counts as the
            // first one.
            if (haveN) {
                claims.Shadow(idx, key);
                continue;
            }
            haveN = true;
            auto parts = Components(l, true);
            for (size_t i = 0; i < kName.size(); ++i) {
                // All five parts are set even if the line is shorter: "Doe;John" leaves the other
                // three empty.
                SetUtf8At(item, kName[i], 0, i < parts.size() ? parts[i] : std::string());
            }
        } else if (n == "ADR") {
            bool home = l.HasType("HOME"), work = l.HasType("WORK");
            // Which slot it may take depends on typed addresses that can follow, so the decision
            // waits until all lines are seen.
            if (!home && !work) {
                untypedAdr.push_back(idx);
                continue;
            }
            // An address marked both HOME and WORK goes to home.
            key = home ? K_ADR_HOME : K_ADR_WORK;
            const auto& ids = home ? kHomeAdr : kWorkAdr;
            (home ? homeAdr : workAdr) = true;
            ReadAdr(l, ids, item);
        } else if (n == "TEL") {
            key = PhoneKey(l);
            std::string v = Components(l, false)[0];
            // 4.0 may write the number as a URI; the item holds the bare number.
            if (v.rfind("tel:", 0) == 0) {
                v = v.substr(4);
            }
            for (const PhoneKind& p : PhoneKinds()) {
                if (p.key == key) {
                    AddUtf8(item, p.id, v);
                }
            }
        } else if (n == "EMAIL") {
            // Both spellings are accepted because Write uses X-X400 for 4.0 and X400 for the other
            // versions.
            key = l.HasType("X400") || l.HasType("X-X400") ? K_EMAIL_X400 : K_EMAIL;
            AddUtf8(item, key == K_EMAIL ? C::PARAM_INTERNET_EMAIL : C::PARAM_X400_EMAIL,
                    Components(l, false)[0]);
        } else if (n == "ORG") {
            key = K_ORG;
            auto parts = Components(l, true);
            // Taken once, before either value is set, so name and unit land at the same index even
            // where earlier lines had no unit. Components after the second are not read.
            int32_t i = count(C::PARAM_ORG_NAME);
            SetUtf8At(item, C::PARAM_ORG_NAME, i, parts[0]);
            SetUtf8At(item, C::PARAM_ORG_UNIT, i, parts.size() > 1 ? parts[1] : std::string());
        } else if (n == "GEO") {
            key = K_GEO;
            std::optional<std::string> geo = ParseGeo(Components(l, false)[0]);
            // Once coordinates are stored, a further GEO is shadowed whether it parses or not. An
            // unreadable one before that stays unclaimed and does not block a later good one.
            if (count(C::PARAM_GEO) > 0) {
                claims.Shadow(idx, key);
                continue;
            }
            if (!geo) {
                continue;  // only coordinates are mapped; anything else stays in the text
            }
            SetUtf8At(item, C::PARAM_GEO, 0, *geo);
        } else {
            claimed = false;
        }
        // The branches that use `continue` skip this, which keeps their shadow mark or unclaimed
        // state from being overwritten.
        if (claimed) {
            claims[idx] = key;
        }
    }
    // An ADR without HOME or WORK (its default type is work in 2.1 and 3.0) fills the home
    // address when there is none, else the work address when there is none.
    for (size_t idx : untypedAdr) {
        // The flags are updated as slots fill: with no typed address, the first untyped one
        // becomes home and the second work, and a third stays unclaimed in the text.
        if (!homeAdr) {
            homeAdr = true;
            ReadAdr(doc.lines[idx], kHomeAdr, item);
            claims[idx] = K_ADR_HOME;
        } else if (!workAdr) {
            workAdr = true;
            ReadAdr(doc.lines[idx], kWorkAdr, item);
            claims[idx] = K_ADR_WORK;
        }
    }
}

void VCardMapper::ReadAdr(const ContentLine& l, const std::array<int32_t, 7>& ids,
                          CXObject& item) const {
    // The address goes to the first index unused by all seven parameters. With one address stored,
    // each has one value, so the next goes to index 1. Writing every component, empty ones
    // included, keeps the seven lists aligned, and Write relies on that to put an address together
    // by index.
    auto parts = Components(l, true);
    int32_t index = 0;
    for (int32_t id : ids) {
        index = std::max(index, item.GetValueCount(id));
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        SetUtf8At(item, ids[i], index, i < parts.size() ? parts[i] : std::string());
    }
}

// ---- writing -------------------------------------------------------------------------------

GenLine VCardMapper::Line(const char* name, const std::vector<std::string>& components,
                          std::vector<const char*> types) const {
    GenLine g;
    g.name = name;
    bool legacy = m_version == VCardVersion::V21;
    if (!types.empty()) {
        // 2.1 takes one parameter per word, the later versions a single TYPE parameter with all
        // the words as its values.
        if (legacy) {
            for (const char* t : types) {
                g.params.push_back(Param{"TYPE", {t}, true, {}});
            }
        } else {
            Param p{"TYPE", {}, false, {}};
            for (const char* t : types) {
                std::string word = t;
                if (m_version == VCardVersion::V40) {
                    for (char& c : word) {
                        // Plain ASCII arithmetic, so the result does not depend on the locale.
                        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
                    }
                }
                p.values.push_back(word);
            }
            g.params.push_back(std::move(p));
        }
    }
    std::string joined;
    for (size_t i = 0; i < components.size(); ++i) {
        if (i) {
            joined.push_back(';');
        }
        // Escaped one by one before joining, so the separators stay bare and a semicolon inside a
        // component does not split it on reading.
        joined += legacy ? EscapeLegacy(components[i]) : Escape(components[i]);
    }
    // Only 2.1 uses quoted-printable here. CHARSET and ENCODING are set along with it because a
    // reader needs both to get the text back.
    if (legacy && NeedsQuotedPrintable(joined)) {
        g.params.push_back(Param{"CHARSET", {"UTF-8"}, false, {}});
        g.params.push_back(Param{"ENCODING", {"QUOTED-PRINTABLE"}, false, {}});
        g.value = EncodeQuotedPrintable(joined);
        g.quotedPrintable = true;
    } else {
        g.value = joined;
    }
    return g;
}

// Builds the lines of one field, leaving out empty values. An empty result means the field has no
// line in the card.
std::vector<GenLine> VCardMapper::Write(int key, const CXObject& item) const {
    std::vector<GenLine> out;
    bool v40 = m_version == VCardVersion::V40;
    for (const SimpleProp& s : kSimple) {
        if (s.key == key) {
            for (const std::string& v : Utf8Values(item, s.id)) {
                if (!v.empty()) {
                    out.push_back(Line(s.name, {v}, {}));
                }
            }
            if (key == K_FN && out.empty() && m_version != VCardVersion::V21) {
                // FN is required from 3.0 on: the given and the family name, else empty.
                std::string given = Utf8Value(item, C::PARAM_NAME_GIVEN);
                std::string family = Utf8Value(item, C::PARAM_NAME_FAMILY);
                // The space goes in only between two present names: given "Ann" without a family
                // name gives "Ann".
                std::string sep = given.empty() || family.empty() ? "" : " ";
                out.push_back(Line("FN", {given + sep + family}, {}));
            }
            return out;
        }
    }
    switch (key) {
        case K_REV: {
            std::string v = Utf8Value(item, CXObject::PARAM_LAST_MODIFIED);
            // Parsed and formatted again, so REV comes out in one form; a value that does not
            // parse gives no line.
            if (auto e = ParseUtcText(v)) {
                out.push_back(Line("REV", {UtcText(*e)}, {}));
            }
            return out;
        }
        case K_N: {
            std::vector<std::string> parts;
            bool any = false;
            for (int32_t id : kName) {
                parts.push_back(Utf8Value(item, id));
                any = any || !parts.back().empty();
            }
            // N is required in 2.1 and 3.0, so a nameless contact still gets "N:;;;;" there; 4.0
            // may leave it out.
            if (any || !v40) {
                out.push_back(Line("N", parts, {}));
            }
            return out;
        }
        case K_ADR_HOME:
        case K_ADR_WORK: {
            const auto& ids = key == K_ADR_HOME ? kHomeAdr : kWorkAdr;
            int32_t n = 0;
            for (int32_t id : ids) {
                // The longest of the seven lists sets the number of addresses, so an address
                // lacking some parts is still found.
                n = std::max(n, item.GetValueCount(id));
            }
            for (int32_t i = 0; i < n; ++i) {
                std::vector<std::string> parts;
                bool any = false;
                for (int32_t id : ids) {
                    parts.push_back(Utf8Value(item, id, i));
                    any = any || !parts.back().empty();
                }
                // Skips an index where all parts are empty, such as padding, so no blank address
                // is written.
                if (any) {
                    out.push_back(Line("ADR", parts, {key == K_ADR_HOME ? "HOME" : "WORK"}));
                }
            }
            return out;
        }
        case K_EMAIL:
        case K_EMAIL_X400: {
            bool x400 = key == K_EMAIL_X400;
            std::vector<const char*> types;
            if (x400) {
                // 4.0 defines no X400 type, hence the extension word, and no INTERNET type, so
                // plain addresses go without one.
                types.push_back(v40 ? "X-X400" : "X400");
            } else if (!v40) {
                types.push_back("INTERNET");
            }
            for (const std::string& v :
                 Utf8Values(item, x400 ? C::PARAM_X400_EMAIL : C::PARAM_INTERNET_EMAIL)) {
                if (!v.empty()) {
                    out.push_back(Line("EMAIL", {v}, types));
                }
            }
            return out;
        }
        case K_ORG: {
            int32_t n = std::max(item.GetValueCount(C::PARAM_ORG_NAME),
                                 item.GetValueCount(C::PARAM_ORG_UNIT));
            for (int32_t i = 0; i < n; ++i) {
                std::string name = Utf8Value(item, C::PARAM_ORG_NAME, i);
                std::string unit = Utf8Value(item, C::PARAM_ORG_UNIT, i);
                if (name.empty() && unit.empty()) {
                    continue;
                }
                // The name keeps its place even if empty, so a unit alone is written as ";unit"
                // and read back as a unit. Without a unit there is no trailing semicolon.
                std::vector<std::string> parts = {name};
                if (!unit.empty()) {
                    parts.push_back(unit);
                }
                out.push_back(Line("ORG", parts, {}));
            }
            return out;
        }
        case K_GEO: {
            // The item's value passes the same test as on reading, so text that is not a pair of
            // numbers is not written.
            std::optional<std::string> geo = ParseGeo(Utf8Value(item, C::PARAM_GEO));
            if (!geo) {
                return out;
            }
            std::string v = *geo;
            // Line is called without components and the value set afterwards, because passing the
            // pair as one component would escape its separator.
            GenLine g = Line("GEO", {}, {});
            if (v40) {
                // ParseGeo joins the numbers with a semicolon, so the search cannot fail.
                v[v.find(';')] = ',';
                g.value = "geo:" + v;
            } else {
                g.value = v;  // latitude;longitude, the two components
            }
            out.push_back(g);
            return out;
        }
        default:
            break;
    }
    // Reached by the phone keys, which have no case above. A key that matches nothing returns an
    // empty list.
    for (const PhoneKind& p : PhoneKinds()) {
        if (p.key == key) {
            for (const std::string& v : Utf8Values(item, p.id)) {
                if (!v.empty()) {
                    out.push_back(Line("TEL", {v}, p.types));
                }
            }
        }
    }
    return out;
}

// Writes a whole new card, not a merge. VERSION is put out by hand since it is no field, and
// directly after BEGIN, where 4.0 demands it; the fields then follow in the order of AllFields.
std::string VCardMapper::WriteCard(const CXObject& item) const {
    std::string le = "\r\n";
    std::string out = "BEGIN:VCARD" + le;
    out += "VERSION:";
    out += m_version == VCardVersion::V21 ? "2.1" : m_version == VCardVersion::V30 ? "3.0" : "4.0";
    out += le;
    for (const FieldDef& f : AllFields()) {
        for (const GenLine& g : Write(f.key, item)) {
            out += PhysicalText(g, le);
        }
    }
    out += "END:VCARD" + le;
    return out;
}

}  // namespace halyard::formats_detail
