// The mapping between one component of a document and one item, shared by the vCard and the
// calendar formats. A mapper divides the mapped properties into fields: a field maps some
// parameter ids and claims the lines that hold them (N maps the five name parameters; the home
// TEL lines map Home Phone). The merge compares an original and an item field by field and
// rewrites only the lines of the fields whose values differ.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "formats/ContentLine_p.h"
#include "formats/ItemFormat.h"
#include "toolbox/XObject.h"

namespace halyard::formats_detail {

// A line to write. `params` are all of its parameters (used when the line is new); a merge that
// rewrites an existing line keeps that line's own parameters and takes from `params` only the
// value-shaping ones (ENCODING, CHARSET, VALUE, TZID). `block` is a whole pre-formatted
// sub-component (BEGIN..END, lines ended by the document's line end) instead of one line.
struct GenLine {
    std::string group;
    std::string name;
    std::vector<Param> params;
    std::string value;  // encoded as it is written (escaped, or quoted-printable)
    bool quotedPrintable = false;
    std::string block;
};

struct FieldDef {
    int key;
    std::vector<int32_t> ids;
    // Lines of the field correspond one to one to the generated lines (a TEL line to a phone
    // value): a merge pairs them and rewrites only those that differ. Otherwise the field's
    // lines are replaced together when the field changed.
    bool pairLines;
};

// What a reader returns per component besides the item: the field key that claimed each line
// of the component (-1 for unclaimed), indexed like Document::lines.
class Claims {
public:
    explicit Claims(const Component& comp)
        : m_base(comp.begin), m_keys(comp.end - comp.begin + 1, -1) {}
    // REQUIRES: `line` lies within the component.
    int& operator[](size_t line) { return m_keys[line - m_base]; }
    int operator[](size_t line) const { return m_keys[line - m_base]; }
    // A later line of a property that counts once (a second FN, a second VALARM): not read, but
    // removed with the field when the field's value goes, so that it does not take its place.
    void Shadow(size_t line, int key) { m_keys[line - m_base] = -2 - key; }
    bool IsShadowOf(size_t line, int key) const { return m_keys[line - m_base] == -2 - key; }

private:
    size_t m_base;
    std::vector<int> m_keys;
};

class ComponentMapper {
public:
    virtual ~ComponentMapper() = default;
    virtual const std::vector<FieldDef>& Fields() const = 0;
    // Reads `comp` (a VCARD, VEVENT, VTODO or VJOURNAL) into `item`, marking claimed lines.
    virtual void Read(const Document& doc, const Component& comp, CXObject& item, Claims& claims,
                      std::vector<FormatIssue>& issues) const = 0;
    // The lines of field `key` for `item`, in the order the reader claims them.
    virtual std::vector<GenLine> Write(int key, const CXObject& item) const = 0;
    // Parameters of a date-time field carry attributes that count in the comparison.
    virtual bool AttributesMatter(int32_t id) const = 0;
};

// The logical text of a generated line (not folded, no line end).
std::string LogicalText(const GenLine& line);
// The physical text of a generated line: folded, ended by `lineEnd`.
std::string PhysicalText(const GenLine& line, std::string_view lineEnd);
// The physical text of an original line with the value (and value-shaping parameters) of `gen`.
std::string RewriteLine(const ContentLine& original, const GenLine& gen, std::string_view lineEnd);

// Whether the field's values (and, where they matter, attributes) are equal in both items.
bool FieldEqual(const ComponentMapper& mapper, const FieldDef& field, const CXObject& a,
                const CXObject& b);

// Rewrites component `comp` of `doc` so that it holds `item`: the fields that differ from
// `current` (the component as read) are rewritten, the rest copied byte for byte. Returns the
// whole document text. `insertBefore` is the document line index in front of which new lines
// go when a field had no lines (the component's END or its first sub-component).
std::string MergeComponent(const Document& doc, const Component& comp,
                           const ComponentMapper& mapper, const CXObject& current,
                           const Claims& claims, const CXObject& item, size_t insertBefore,
                           const std::string& extraBeforeComp = std::string(),
                           size_t extraAt = static_cast<size_t>(-1));

// Value helpers on items.
std::string Utf8Value(const CXObject& item, int32_t id, int32_t index = 0);
std::vector<std::string> Utf8Values(const CXObject& item, int32_t id);
std::string Utf8Attribute(const CXObject& item, int32_t id, int32_t index = 0);
void AddUtf8(CXObject& item, int32_t id, const std::string& value,
             const std::string& attribute = std::string());
// Sets the value at `index` (padding with empty values), with its attribute at the same index.
void SetUtf8At(CXObject& item, int32_t id, int32_t index, const std::string& value,
               const std::string& attribute = std::string());

}  // namespace halyard::formats_detail

namespace halyard::formats_detail {
// Drops trailing empty values of every parameter, and parameters left without values.
void NormalizeItem(CXObject& item);
}  // namespace halyard::formats_detail
