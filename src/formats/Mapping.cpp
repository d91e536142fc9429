/*
 * Turns differences between two items into edits of the original text. MergeComponent compares the
 * items field by field, has the mapper write the fields that differ, and collects the results as
 * replacements and insertions keyed by line index. One final pass then copies the source and
 * applies them, so lines without an edit keep their bytes. The helpers before it build and fold
 * single lines, and those after it move values between UTF-8 and the item's Text and bring items
 * into a comparable form.
 */
#include "formats/Mapping_p.h"

#include <map>

#include "platform/Text.h"

namespace halyard::formats_detail {

namespace {

bool IsValueShaping(const Param& p) {
    if (p.bare) {
        std::string v = p.values.empty() ? std::string() : UpperAscii(p.values.front());
        return v == "QUOTED-PRINTABLE" || v == "8BIT" || v == "BASE64" || v == "7BIT";
    }
    return p.name == "ENCODING" || p.name == "CHARSET" || p.name == "VALUE" || p.name == "TZID";
}

// The last line index at or before `wanted` (and after the component's BEGIN) in front of which
// new lines can go: the line before must not leave a quoted-printable soft break open.
size_t SafeInsertionPoint(const Document& doc, const Component& comp, size_t wanted) {
    for (size_t i = wanted; i > comp.begin; --i) {
        if (!doc.lines[i - 1].softBreakOpen) {
            return i;
        }
    }
    throw FormatError({doc.lines[comp.begin].lineNo,
                       "the object leaves no place for a new line (its lines end in open "
                       "quoted-printable soft breaks)"});
}

}  // namespace

// The line before folding, for example "item1.TEL;TYPE=HOME:123". MergeComponent also compares
// these texts to see whether a value changed. A block stands for itself and the other fields are
// ignored.
std::string LogicalText(const GenLine& line) {
    if (!line.block.empty()) {
        return line.block;
    }
    std::string out;
    if (!line.group.empty()) {
        out += line.group + ".";
    }
    out += line.name;
    out += FormatParams(line.params);
    out.push_back(':');
    out += line.value;
    return out;
}

std::string PhysicalText(const GenLine& line, std::string_view lineEnd) {
    if (!line.block.empty()) {
        // Dropping each CR turns the block's CRLF into the LF the source uses.
        if (lineEnd == "\n") {
            std::string lf;
            for (char c : line.block) {
                if (c != '\r') {
                    lf.push_back(c);
                }
            }
            return lf;
        }
        return line.block;
    }
    std::string logical = LogicalText(line);
    // The value is the last part of the logical text, so its start is the difference of the
    // lengths: 40 characters with a value of 12 give 28.
    return FoldLine(
        logical, lineEnd,
        line.quotedPrintable ? logical.size() - line.value.size() : std::string_view::npos);
}

// Puts a new value on an existing line. The group and the descriptive parameters come from the
// original, the value-shaping ones from `gen`. An old TEL;HOME;ENCODING=QUOTED-PRINTABLE line
// given a plain new value becomes TEL;HOME, without the encoding that no longer applies.
// Descriptive parameters in `gen` are not taken over.
std::string RewriteLine(const ContentLine& original, const GenLine& gen, std::string_view lineEnd) {
    if (!gen.block.empty()) {
        return PhysicalText(gen, lineEnd);
    }
    GenLine merged;
    merged.group = original.group;
    merged.name = gen.name;
    for (const Param& p : original.params) {
        if (!IsValueShaping(p)) {
            merged.params.push_back(p);
        }
    }
    for (const Param& p : gen.params) {
        if (IsValueShaping(p)) {
            merged.params.push_back(p);
        }
    }
    merged.value = gen.value;
    merged.quotedPrintable = gen.quotedPrintable;
    return PhysicalText(merged, lineEnd);
}

// Compares the values of each parameter the field covers, in order, so the same values in another
// order count as a change.
bool FieldEqual(const ComponentMapper& mapper, const FieldDef& field, const CXObject& a,
                const CXObject& b) {
    for (int32_t id : field.ids) {
        std::vector<Text> va, vb;
        a.GetValues(id, va);
        b.GetValues(id, vb);
        // Trailing empty values carry nothing.
        while (!va.empty() && va.back().empty()) {
            va.pop_back();
        }
        while (!vb.empty() && vb.back().empty()) {
            vb.pop_back();
        }
        if (va != vb) {
            return false;
        }
        // For some parameters the attribute changes what the value means, so equal texts are not
        // enough. Both lists have the same length here, which makes each index valid for both
        // items.
        if (mapper.AttributesMatter(id)) {
            for (size_t i = 0; i < va.size(); ++i) {
                Text x, y, ax, ay;
                a.GetValue(id, x, ax, static_cast<int32_t>(i));
                b.GetValue(id, y, ay, static_cast<int32_t>(i));
                if (ax != ay) {
                    return false;
                }
            }
        }
    }
    return true;
}

// `current` must be the item read from `comp`, and `claims` the record of that reading; otherwise
// the edits land on the wrong lines.
std::string MergeComponent(const Document& doc, const Component& comp,
                           const ComponentMapper& mapper, const CXObject& current,
                           const Claims& claims, const CXObject& item, size_t insertBefore,
                           const std::string& extraBeforeComp, size_t extraAt) {
    // Both maps are keyed by index in doc.lines. An empty replacement deletes the line; an
    // insertion goes in front of it.
    std::map<size_t, std::string> replacement;
    std::map<size_t, std::string> insertion;
    std::string_view le = doc.lineEnd;
    // The final pass visits existing lines only, so an insertion at lines.size() would be lost.
    if (!extraBeforeComp.empty() && extraAt < doc.lines.size()) {
        if (extraAt > 0 && doc.lines[extraAt - 1].softBreakOpen) {
            throw FormatError({doc.lines[extraAt - 1].lineNo,
                               "a quoted-printable soft break left open leaves no place for "
                               "the time zone the item needs"});
        }
        insertion[extraAt] += extraBeforeComp;
    }
    for (const FieldDef& field : mapper.Fields()) {
        if (FieldEqual(mapper, field, current, item)) {
            continue;
        }
        std::vector<size_t> old;
        for (size_t i = comp.begin; i <= comp.end; ++i) {
            if (claims[i] == field.key) {
                old.push_back(i);
            }
        }
        std::vector<GenLine> gen = mapper.Write(field.key, item);
        // The field is now empty. Lines recorded as its shadows go too, while they stay as long as
        // the field still writes something.
        if (gen.empty()) {
            for (size_t i = comp.begin; i <= comp.end; ++i) {
                if (claims.IsShadowOf(i, field.key)) {
                    replacement[i] = std::string();
                }
            }
        }
        std::string newText;
        if (field.pairLines) {
            // Old and new lines are matched by position. Writing `current` as well shows which
            // values really changed: where both texts agree, the original line stays, even if the
            // writer would spell it differently. With three old lines and two new ones the third
            // is deleted; with two old and three new, the third new one follows the second old
            // one.
            std::vector<GenLine> oldGen = mapper.Write(field.key, current);
            size_t paired = std::min(old.size(), gen.size());
            for (size_t i = 0; i < paired; ++i) {
                if (i < oldGen.size() && LogicalText(oldGen[i]) == LogicalText(gen[i])) {
                    continue;
                }
                replacement[old[i]] = RewriteLine(doc.lines[old[i]], gen[i], le);
            }
            for (size_t i = paired; i < old.size(); ++i) {
                replacement[old[i]] = std::string();
            }
            for (size_t i = paired; i < gen.size(); ++i) {
                newText += PhysicalText(gen[i], le);
            }
            if (!newText.empty() && !old.empty()) {
                size_t lastOld = old[paired - 1];  // paired >= 1: new lines exist beside old ones
                // A replacement stands in for the whole line, so an untouched last line must first
                // be copied in before new lines can be added behind it.
                if (!replacement.count(lastOld)) {
                    const ContentLine& l = doc.lines[lastOld];
                    // A line that leaves a soft break open would take the new lines in: it is
                    // written afresh (same value).
                    replacement[lastOld] =
                        l.softBreakOpen
                            ? RewriteLine(l, gen[paired - 1], le)
                            : std::string(doc.source.substr(l.rawBegin, l.rawEnd - l.rawBegin));
                }
                replacement[lastOld] += newText;
                newText.clear();
            }
        } else {
            for (const GenLine& g : gen) {
                newText += PhysicalText(g, le);
            }
            // Without pairing, the whole new text takes the place of the first old line and the
            // other old lines go. If nothing was written, newText is empty and the first one is
            // deleted as well.
            if (!old.empty()) {
                replacement[old[0]] = newText;
                for (size_t i = 1; i < old.size(); ++i) {
                    replacement[old[i]] = std::string();
                }
                newText.clear();
            }
        }
        if (!newText.empty()) {
            // The field had no line yet. Appending keeps several new fields in the order of
            // mapper.Fields().
            insertion[SafeInsertionPoint(doc, comp, insertBefore)] += newText;
        }
    }
    std::string out;
    out.reserve(doc.source.size() + 256);
    size_t pos = 0;
    for (size_t i = 0; i < doc.lines.size(); ++i) {
        const ContentLine& l = doc.lines[i];
        // New lines go in front of the bytes skipped before the line (blank lines, lines that
        // were no content lines): behind a broken header they would read as part of it.
        auto ins = insertion.find(i);
        if (ins != insertion.end()) {
            out += ins->second;
        }
        // Copies the bytes between the previous line and this one, which belong to no logical
        // line. Without edits the output therefore equals the source.
        out.append(doc.source.substr(pos, l.rawBegin - pos));
        auto rep = replacement.find(i);
        if (rep != replacement.end()) {
            out += rep->second;
        } else {
            out.append(doc.source.substr(l.rawBegin, l.rawEnd - l.rawBegin));
        }
        pos = l.rawEnd;
    }
    // Whatever follows the last logical line is kept too.
    out.append(doc.source.substr(pos));
    return out;
}

std::string Utf8Value(const CXObject& item, int32_t id, int32_t index) {
    Text v;
    item.GetValue(id, v, index);
    return ToUtf8(v);
}

std::vector<std::string> Utf8Values(const CXObject& item, int32_t id) {
    std::vector<Text> values;
    item.GetValues(id, values);
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const Text& v : values) {
        out.push_back(ToUtf8(v));
    }
    return out;
}

std::string Utf8Attribute(const CXObject& item, int32_t id, int32_t index) {
    Text v, a;
    item.GetValue(id, v, a, index);
    return ToUtf8(a);
}

void AddUtf8(CXObject& item, int32_t id, const std::string& value, const std::string& attribute) {
    // The current count is the index just past the last value, so this appends.
    SetUtf8At(item, id, item.GetValueCount(id), value, attribute);
}

void SetUtf8At(CXObject& item, int32_t id, int32_t index, const std::string& value,
               const std::string& attribute) {
    item.SetValueAt(id, index, FromUtf8(value), FromUtf8(attribute));
}

}  // namespace halyard::formats_detail

namespace halyard::formats_detail {

// Removes trailing empty values, and parameters left without a value, so that absent and empty
// look the same. Values "a", "", "b", "" become "a", "", "b": the inner empty one stays because
// later values are found by position.
void NormalizeItem(CXObject& item) {
    for (int32_t id : item.GetParameterIds()) {
        std::vector<Text> values, attributes;
        item.GetValues(id, values);
        item.GetAttributes(id, attributes);
        size_t keep = values.size();
        while (keep > 0 && values[keep - 1].empty()) {
            --keep;
        }
        // Nothing to cut. A parameter without any values has keep 0 and goes on to be removed.
        if (keep == values.size() && keep > 0) {
            continue;
        }
        // Values and attributes were copied out above, so the parameter can be dropped and
        // refilled. A value beyond the end of the attribute list gets an empty attribute.
        item.RemoveParameter(id);
        for (size_t i = 0; i < keep; ++i) {
            item.SetValueAt(id, static_cast<int32_t>(i), values[i],
                            i < attributes.size() ? attributes[i] : Text());
        }
    }
}

}  // namespace halyard::formats_detail
