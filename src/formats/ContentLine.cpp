/*
 * Turns vCard and iCalendar style text into a tree of components and content lines, and supplies
 * the coding steps for reading and writing values. ParseDocument cuts the input into physical
 * lines, joins continuations into logical lines, splits each into group, name, parameters and raw
 * value, and files it under the innermost open component. Lines refer back to the input by byte
 * offset, and components refer to lines and children by index. Values stay encoded until a caller
 * decodes them; when writing, values are escaped or encoded first and folded last, since folding
 * counts the final octets.
 */
#include "formats/ContentLine_p.h"

#include <iconv.h>

#include <algorithm>
#include <cstring>

#include "platform/Text.h"

namespace halyard::formats_detail {

namespace {

// Sixteen components may be open at once; a BEGIN that would open the seventeenth makes
// ParseDocument refuse the input.
constexpr size_t kMaxDepth = 16;

// Offsets into the input, with begin <= textEnd <= end. A blank line has begin == textEnd, and a
// last line without a line end has textEnd == end.
struct PhysicalLine {
    size_t begin;    // first byte
    size_t textEnd;  // end of the text, before the line end
    size_t end;      // after the line end
};

// Splits into physical lines. A line end is any run of CRs followed by LF, or a run of CRs
// alone: the doubled CR of some exports ("\r\r\n") is one line end.
std::vector<PhysicalLine> SplitPhysical(std::string_view s) {
    std::vector<PhysicalLine> out;
    size_t pos = 0;
    // The next CR and LF at or after pos, each searched again only once passed.
    size_t nextCr = 0, nextLf = 0;
    // Returns s.size() when there is no hit. That value is never below pos inside the loop, so a
    // character that is absent is searched for once and not again for each line, which keeps the
    // split linear.
    auto find = [&](char c, size_t from) {
        const void* hit =
            from < s.size() ? std::memchr(s.data() + from, c, s.size() - from) : nullptr;
        return hit ? static_cast<size_t>(static_cast<const char*>(hit) - s.data()) : s.size();
    };
    nextCr = find('\r', 0);
    nextLf = find('\n', 0);
    while (pos < s.size()) {
        if (nextCr < pos) {
            nextCr = find('\r', pos);
        }
        if (nextLf < pos) {
            nextLf = find('\n', pos);
        }
        size_t brk = std::min(nextCr, nextLf);
        if (brk == s.size()) {
            out.push_back({pos, s.size(), s.size()});
            break;
        }
        // For "a\r\r\nb" the break is at 1 and `after` moves to 4, giving {0,1,4} and then
        // {4,5,5}. `after` ends past brk, so the loop advances each time; text that ends in a line
        // end gets no extra empty line.
        size_t after = brk;
        while (after < s.size() && s[after] == '\r') {
            ++after;
        }
        if (after < s.size() && s[after] == '\n') {
            ++after;
        }
        out.push_back({pos, brk, after});
        pos = after;
    }
    return out;
}

// A prefix test that ignores case. ParseDocument uses it so that a broken header without a ':'
// does not swallow the BEGIN or END line after it, which would upset the component nesting.
bool StartsComponentLine(std::string_view line) {
    auto starts = [&](std::string_view word) {
        return line.size() >= word.size() && IsAsciiNoCaseEqual(line.substr(0, word.size()), word);
    };
    return starts("BEGIN:") || starts("END:");
}

// Looks for the word anywhere in the header, so both "ENCODING=QUOTED-PRINTABLE" and a bare
// ";QUOTED-PRINTABLE" count. It works on the joined text because ParseDocument needs the answer
// before the line is parsed.
bool IsQuotedPrintableHeader(std::string_view logical) {
    // The header is the part before the first ':' outside quotes.
    bool quoted = false;
    size_t i = 0;
    for (; i < logical.size(); ++i) {
        if (logical[i] == '"') {
            quoted = !quoted;
        } else if (logical[i] == ':' && !quoted) {
            break;
        }
    }
    std::string header = UpperAscii(logical.substr(0, i));
    return header.find("QUOTED-PRINTABLE") != std::string::npos;
}

// Splits "a;b=c,\"d;e\"" style text on `sep` outside double quotes; a backslash outside quotes
// keeps the next character (the escaped ';' some writers put in unquoted parameter values).
std::vector<std::string_view> SplitOutsideQuotes(std::string_view s, char sep) {
    // The parts are views into `s` and keep their quotes and backslashes. There is at least one
    // part, even for empty input, so ParseHeader can take parts[0] without a check.
    std::vector<std::string_view> parts;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && !quoted && i + 1 < s.size()) {
            ++i;
        } else if (c == sep && !quoted) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(s.substr(start));
    return parts;
}

// A quote that opens and never closes is dropped too, which fits the fallback for unclosed quotes
// in ParseHeader.
std::string Unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
    } else if (!v.empty() && v.front() == '"') {
        v = v.substr(1);
    }
    return std::string(v);
}

// Parses the logical text into the line's fields. False when it has no name.
bool ParseHeader(std::string_view text, ContentLine& line) {
    // Quotes and backslashes are skipped by the same rules as in SplitOutsideQuotes, so the colon
    // search and the later split agree on what is quoted.
    bool quoted = false;
    size_t colon = std::string_view::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && !quoted && i + 1 < text.size()) {
            ++i;
        } else if (c == ':' && !quoted) {
            colon = i;
            break;
        }
    }
    if (colon == std::string_view::npos) {
        // Quotes that never close: take the first colon at all.
        colon = text.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
    }
    std::string_view header = text.substr(0, colon);
    line.value.assign(text.substr(colon + 1));
    auto parts = SplitOutsideQuotes(header, ';');
    std::string_view name = parts[0];
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
        name.remove_suffix(1);
    }
    // The last dot separates group and name: "a.b.TEL" gives the group "a.b" and the name "TEL".
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        line.group.assign(name.substr(0, dot));
        name = name.substr(dot + 1);
    }
    if (name.empty()) {
        return false;
    }
    line.name = UpperAscii(name);
    for (size_t p = 1; p < parts.size(); ++p) {
        std::string_view part = parts[p];
        if (part.empty()) {
            continue;
        }
        Param param;
        // The text as read is kept beside the parsed values because FormatParams writes `raw`
        // whenever it is set, so an untouched parameter comes out exactly as it came in.
        param.raw.assign(part);
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            // A parameter without '=' is taken as a type: "TEL;HOME:1" yields TYPE with the value
            // HOME. `bare` records the short form, so that FindParam passes over it and
            // FormatParams writes it without "TYPE=".
            param.name = "TYPE";
            param.bare = true;
            param.values.push_back(std::string(part));
        } else {
            param.name = UpperAscii(part.substr(0, eq));
            for (std::string_view v : SplitOutsideQuotes(part.substr(eq + 1), ',')) {
                param.values.push_back(Unquote(v));
            }
        }
        line.params.push_back(std::move(param));
    }
    return true;
}

}  // namespace

// Returns the first match, or null. The pointer goes into `params`, so it is valid only until that
// vector changes. Bare entries are skipped; HasType is the lookup that sees them.
const Param* ContentLine::FindParam(std::string_view want) const {
    for (const Param& p : params) {
        if (!p.bare && IsAsciiNoCaseEqual(p.name, want)) {
            return &p;
        }
    }
    return nullptr;
}

// Looks through every TYPE parameter, bare or not, because types may be spread over several
// ("TYPE=home;TYPE=fax") or listed in one. The name is compared exactly, as ParseHeader has
// already put it in upper case.
bool ContentLine::HasType(std::string_view type) const {
    for (const Param& p : params) {
        if (p.name != "TYPE") {
            continue;
        }
        for (const std::string& v : p.values) {
            // A quoted value may hold a list itself ("home,fax").
            std::string_view rest = v;
            while (true) {
                size_t comma = rest.find(',');
                if (IsAsciiNoCaseEqual(rest.substr(0, comma), type)) {
                    return true;
                }
                if (comma == std::string_view::npos) {
                    break;
                }
                rest.remove_prefix(comma + 1);
            }
        }
    }
    return false;
}

// Gives the first value only. An absent parameter and an empty one both give an empty string; use
// FindParam to tell them apart.
std::string ContentLine::ParamValue(std::string_view want) const {
    const Param* p = FindParam(want);
    return p && !p->values.empty() ? p->values.front() : std::string();
}

Document ParseDocument(std::string_view text, const FormatLimits& limits,
                       std::vector<FormatIssue>& issues) {
    Document doc;
    doc.source = text;
    // Checked before any splitting, so an input over the limit costs no memory for lines.
    if (text.size() > limits.maxInputBytes) {
        issues.push_back({0, "the input has " + std::to_string(text.size()) +
                                 " bytes, more than the limit of " +
                                 std::to_string(limits.maxInputBytes)});
        doc.refused = true;
        return doc;
    }
    std::vector<PhysicalLine> phys = SplitPhysical(text);
    // The first line decides for the whole document: a single LF gives "\n", while CRLF, a lone CR
    // or "\r\r\n" gives "\r\n". Without any line end the default of Document stays.
    if (!phys.empty() && phys[0].end > phys[0].textEnd) {
        doc.lineEnd =
            text[phys[0].end - 1] == '\n' && phys[0].end - phys[0].textEnd == 1 ? "\n" : "\r\n";
    }
    std::vector<size_t> stack;  // open components
    auto stackHasName = [&](const std::string& name) {
        for (size_t c : stack) {
            if (doc.components[c].name == name) {
                return true;
            }
        }
        return false;
    };
    size_t i = 0;
    size_t objectLines = 0;  // lines of the open object
    while (i < phys.size()) {
        const PhysicalLine& first = phys[i];
        if (first.textEnd == first.begin) {
            ++i;  // blank lines separate objects in some exports; they mean nothing
            continue;
        }
        // The object is a VCARD, or a component of a VCALENDAR (the calendar itself is bounded
        // by maxLines only).
        size_t objectDepth =
            !stack.empty() && doc.components[stack.front()].name == "VCALENDAR" ? 2 : 1;
        if (stack.size() >= objectDepth && ++objectLines > limits.maxLinesPerObject) {
            // An object beyond the limit is only scanned for its END: nothing of it is kept.
            Component& object = doc.components[stack[objectDepth - 1]];
            std::string_view raw = text.substr(first.begin, first.textEnd - first.begin);
            std::string end = "END:" + object.name;
            // Tests the physical line without parsing it. Blanks after the name are accepted, as
            // in the normal END handling below.
            bool closes = raw.size() >= end.size() &&
                          IsAsciiNoCaseEqual(raw.substr(0, end.size()), end) &&
                          raw.find_first_not_of(' ', end.size()) == std::string_view::npos;
            // The flag also limits this issue to one per object, since each further line of the
            // object comes through here again.
            if (!object.oversized) {
                object.oversized = true;
                issues.push_back(
                    {doc.lines[object.begin].lineNo, object.name + " with more than " +
                                                         std::to_string(limits.maxLinesPerObject) +
                                                         " lines; skipped"});
            }
            if (!closes) {
                ++i;
                continue;
            }
            // The END line then goes on through the normal path below, which finds the object on
            // top of the stack, sets its end and marks it terminated. Without the resize, each
            // component still open inside would be reported as lacking its END.
            stack.resize(objectDepth);  // what is open inside closes with it
        }
        // The limit counts logical lines stored so far. What was read stays in `doc`, so callers
        // have to look at `refused` before they use it.
        if (doc.lines.size() >= limits.maxLines) {
            issues.push_back({i + 1, "more than " + std::to_string(limits.maxLines) +
                                         " lines; the rest of the input is not read"});
            doc.refused = true;
            return doc;
        }
        std::string logical(text.substr(first.begin, first.textEnd - first.begin));
        size_t lineNo = i + 1;
        size_t last = i;
        bool qp = false, qpKnown = false;
        while (last + 1 < phys.size()) {
            const PhysicalLine& next = phys[last + 1];
            std::string_view nextText = text.substr(next.begin, next.textEnd - next.begin);
            // The soft break test comes before the fold test because a quoted-printable
            // continuation is appended whole: a blank at its start belongs to the value, while a
            // fold blank is dropped.
            if (!logical.empty() && logical.back() == '=') {
                if (!qpKnown) {
                    qp = IsQuotedPrintableHeader(logical);
                    qpKnown = true;
                }
                // A blank line is not joined, so a value ending in '=' cannot run across it into
                // the next object.
                if (qp && !nextText.empty()) {
                    logical.pop_back();
                    logical.append(nextText);
                    ++last;
                    continue;
                }
            }
            if (!nextText.empty() && (nextText[0] == ' ' || nextText[0] == '\t')) {
                logical.append(nextText.substr(1));
                ++last;
                continue;
            }
            // All four conditions are needed: no ':' yet, a ';' showing that parameters have
            // begun, a ':' in the next line to complete the header, and a next line that is not
            // BEGIN or END.
            if (!nextText.empty() && logical.find(':') == std::string::npos &&
                logical.find(';') != std::string::npos &&
                nextText.find(':') != std::string_view::npos && !StartsComponentLine(nextText)) {
                // A header broken without a fold blank (some phones break long lines so, at a
                // blank that they then drop): joined with the blank.
                issues.push_back({last + 2,
                                  "line break inside a property name or parameters; "
                                  "joined to the line before"});
                logical.push_back(' ');
                logical.append(nextText);
                ++last;
                continue;
            }
            break;
        }
        ContentLine line;
        line.lineNo = lineNo;
        // The byte range covers all physical lines joined here, with their folds and final line
        // end. Blank lines are skipped before this point and belong to no range.
        line.rawBegin = first.begin;
        line.rawEnd = phys[last].end;
        // Set when the text still ends in a soft break after joining, as when a blank line or the
        // end of the input follows.
        line.softBreakOpen =
            !logical.empty() && logical.back() == '=' && IsQuotedPrintableHeader(logical);
        // Must come before the `continue` statements below; otherwise a skipped line would be read
        // again for ever.
        i = last + 1;
        if (!ParseHeader(logical, line)) {
            issues.push_back({lineNo, "not a content line (no name or no ':'); skipped"});
            continue;
        }
        // Taken only after ParseHeader succeeded, because rejected lines are not stored. It is the
        // position this line gets in doc.lines, and the branches below each push the line exactly
        // once to keep that true.
        size_t index = doc.lines.size();
        if (line.name == "BEGIN") {
            // BEGIN and END names get the same treatment, cleaned UTF-8, upper case and no
            // trailing blanks, so that "Begin:vCard " and "END:VCARD" match. The name is also
            // copied into issue texts.
            std::string compName = UpperAscii(SanitizeUtf8(line.value));
            while (!compName.empty() && compName.back() == ' ') {
                compName.pop_back();
            }
            if (stack.size() >= kMaxDepth) {
                issues.push_back({lineNo, "components nested deeper than " +
                                              std::to_string(kMaxDepth) + "; input refused"});
                doc.refused = true;
                return doc;
            }
            doc.lines.push_back(std::move(line));
            Component comp;
            comp.name = compName;
            // `end` starts equal to `begin` and moves only when the matching END arrives, so an
            // unterminated component keeps end == begin.
            comp.begin = comp.end = index;
            size_t ci = doc.components.size();
            doc.components.push_back(std::move(comp));
            if (stack.empty()) {
                doc.roots.push_back(ci);
            } else {
                doc.components[stack.back()].children.push_back(ci);
            }
            // The stack holds indices and not pointers, because doc.components may reallocate as
            // it grows.
            stack.push_back(ci);
            size_t depth = doc.components[stack.front()].name == "VCALENDAR" ? 2 : 1;
            // Starts the count for a new object. A nested component makes the stack deeper than
            // `depth` and so leaves the running count alone.
            if (stack.size() == depth) {
                objectLines = 1;
            }
            continue;
        }
        if (line.name == "END") {
            std::string compName = UpperAscii(SanitizeUtf8(line.value));
            while (!compName.empty() && compName.back() == ' ') {
                compName.pop_back();
            }
            doc.lines.push_back(std::move(line));
            // Without this check a stray END would empty the whole stack in the loop below,
            // closing components that are still being read.
            if (!stackHasName(compName)) {
                issues.push_back({lineNo, "END:" + compName + " without BEGIN; ignored"});
                continue;
            }
            // Closes inner components that lack their own END. For BEGIN:VCALENDAR, BEGIN:VEVENT,
            // END:VCALENDAR the VEVENT is popped and reported first, then the VCALENDAR is
            // terminated.
            while (!stack.empty()) {
                Component& open = doc.components[stack.back()];
                stack.pop_back();
                if (open.name == compName) {
                    open.end = index;
                    open.terminated = true;
                    break;
                }
                issues.push_back({doc.lines[open.begin].lineNo,
                                  open.name + " begun here has no END:" + open.name});
            }
            continue;
        }
        if (stack.empty()) {
            issues.push_back({lineNo, line.name + " outside any component; ignored"});
            // Stored but listed in no component's props, so walking the tree does not meet it.
            doc.lines.push_back(std::move(line));
            continue;
        }
        doc.lines.push_back(std::move(line));
        doc.components[stack.back()].props.push_back(index);
    }
    // Components still open at the end of the input are reported, outermost first, and stay in the
    // tree.
    for (size_t c : stack) {
        const Component& open = doc.components[c];
        issues.push_back(
            {doc.lines[open.begin].lineNo, open.name + " begun here has no END:" + open.name});
    }
    return doc;
}

// ---- decoding ------------------------------------------------------------------------------

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// "=C3=A9" gives the two bytes C3 and A9 (12 * 16 + 3 = 195 for the first). An '=' without two hex
// digits after it is kept as it stands, so "=ZZ" and a final "=4" come out unchanged.
std::string DecodeQuotedPrintable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '=' && i + 2 < s.size()) {
            int hi = HexValue(s[i + 1]);
            int lo = HexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        if (s[i] == '=' && i + 1 == s.size()) {
            break;  // a soft break at the very end
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string ConvertCharset(std::string_view bytes, const std::string& charset) {
    std::string upper = UpperAscii(charset);
    if (upper.empty() || upper == "UTF-8" || upper == "UTF8" || upper == "US-ASCII" ||
        upper == "ASCII") {
        return std::string(bytes);
    }
    iconv_t cd = iconv_open("UTF-8", upper.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::string(bytes);  // unknown charset: taken as UTF-8
    }
    std::string out;
    // Four output bytes per input byte, the longest UTF-8 form, plus some spare. The unused rest,
    // outLeft, is cut off at the end.
    out.resize(bytes.size() * 4 + 16);
    std::string in(bytes);
    char* inPtr = in.data();
    size_t inLeft = in.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    while (inLeft > 0) {
        size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        if (r != static_cast<size_t>(-1)) {
            break;
        }
        if (errno == E2BIG || outLeft < 4) {
            break;  // cannot happen with 4 bytes per input byte; stop rather than loop
        }
        // An invalid or incomplete sequence: one replacement character, skip one byte.
        std::memcpy(outPtr, "\xEF\xBF\xBD", 3);
        outPtr += 3;
        outLeft -= 3;
        // Moving on by one byte lets the loop take up the conversion again right after the bad
        // byte, so one error does not lose the rest of the text.
        ++inPtr;
        --inLeft;
    }
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace

// The order matters: CHARSET describes the bytes that quoted-printable stands for, so those must
// be restored first. Other encodings are not decoded here, and backslash escapes remain for the
// caller.
std::string DecodeLegacyValue(const ContentLine& line) {
    std::string value = line.value;
    std::string encoding = UpperAscii(line.ParamValue("ENCODING"));
    if (encoding == "QUOTED-PRINTABLE" || line.HasType("QUOTED-PRINTABLE")) {
        value = DecodeQuotedPrintable(value);
    }
    return ConvertCharset(value, line.ParamValue("CHARSET"));
}

// Escapes are copied through undecoded: "a\;b;c" split on ';' gives "a\;b" and "c". Split first
// and unescape each part afterwards; the other way round, an escaped separator would look like a
// real one. An empty value gives one empty part.
std::vector<std::string> SplitEscaped(std::string_view value, char sep) {
    std::vector<std::string> parts;
    std::string current;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            current.push_back(c);
            current.push_back(value[++i]);
        } else if (c == sep) {
            parts.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    parts.push_back(std::move(current));
    return parts;
}

// Any escaped character other than n or N stands for itself, so the backslash is dropped even
// before characters that need no escape. A lone backslash at the end is kept.
std::string Unescape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && i + 1 < value.size()) {
            char n = value[++i];
            if (n == 'n' || n == 'N') {
                out.push_back('\n');
            } else {
                out.push_back(n);
            }
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Stricter than Unescape: a backslash before any other character is ordinary text, so "C:\dir"
// stays whole.
std::string UnescapeLegacy(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() &&
            (value[i + 1] == ';' || value[i + 1] == '\\' || value[i + 1] == ',')) {
            out.push_back(value[++i]);
        } else if (value[i] == '\\' && i + 1 < value.size() &&
                   (value[i + 1] == 'n' || value[i + 1] == 'N')) {
            // Not 2.1 syntax, but what most 2.1 writers put for a line break.
            out.push_back('\n');
            ++i;
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

// ---- writing -------------------------------------------------------------------------------

std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case ';':
                out += "\\;";
                break;
            case ',':
                out += "\\,";
                break;
            case '\r':
                if (i + 1 < text.size() && text[i + 1] == '\n') {
                    break;  // CRLF is one line break
                }
                out += "\\n";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Line breaks pass through unescaped; NeedsQuotedPrintable reports text that has them, so that it
// can be encoded instead.
std::string EscapeLegacy(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 4);
    for (char c : text) {
        if (c == ';' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

bool NeedsQuotedPrintable(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80 || c == '\n' || c == '\r') {
            return true;
        }
    }
    return false;
}

std::string EncodeQuotedPrintable(std::string_view bytes) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // A lone LF is written as a full CRLF. An LF after a CR goes to the next branch, where the
        // CR has already given "=0D" and the LF adds "=0A", so CRLF is not doubled.
        if (c == '\n' && (i == 0 || bytes[i - 1] != '\r')) {
            out += "=0D=0A";
        } else if (c >= 0x80 || c < 0x20 || c == '=') {
            out.push_back('=');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// `qpValueStart` is the offset of the value in a quoted-printable line, or npos for ordinary
// folding. The result includes the final line end in both cases.
std::string FoldLine(std::string_view logical, std::string_view lineEnd, size_t qpValueStart) {
    std::string out;
    out.reserve(logical.size() + logical.size() / 70 * 3 + 4);
    if (qpValueStart != std::string_view::npos) {
        // The name and parameters stay on the first line; the value gets soft breaks at 76
        // octets, never inside an =XX escape.
        out.append(logical.substr(0, qpValueStart));
        size_t col = qpValueStart;
        for (size_t i = qpValueStart; i < logical.size(); ++i) {
            // Every '=' in the value must begin a full "=XX", as EncodeQuotedPrintable writes it,
            // since three characters are moved as one. At column 73 an escape would reach 76 and
            // goes to the next line; 75 leaves room for the '=' of the soft break.
            size_t width = logical[i] == '=' ? 3 : 1;
            if (col + width > 75 && col > 0) {
                out.push_back('=');
                out.append(lineEnd);
                col = 0;
            }
            if (col == 0 && (logical[i] == ' ' || logical[i] == '\t')) {
                // A blank at the start of a line would read as a fold.
                out += logical[i] == ' ' ? "=20" : "=09";
                col = 3;
                continue;
            }
            out.append(logical.substr(i, width));
            i += width - 1;
            col += width;
        }
        out.append(lineEnd);
        return out;
    }
    size_t col = 0;
    for (size_t i = 0; i < logical.size();) {
        size_t len = 1;
        unsigned char c = static_cast<unsigned char>(logical[i]);
        // A lead byte takes its continuation bytes with it, so that a fold does not split a
        // character. A two-byte character at column 74 would reach 76 and moves whole to the next
        // line.
        if (c >= 0xC0) {
            while (i + len < logical.size() &&
                   (static_cast<unsigned char>(logical[i + len]) & 0xC0) == 0x80 && len < 4) {
                ++len;
            }
        }
        if (col + len > 75) {
            out.append(lineEnd);
            out.push_back(' ');
            // The fold blank counts as an octet of the new line, leaving 74 for text.
            col = 1;
        }
        out.append(logical.substr(i, len));
        col += len;
        i += len;
    }
    out.append(lineEnd);
    return out;
}

std::string FormatParams(const std::vector<Param>& params) {
    std::string out;
    for (const Param& p : params) {
        out.push_back(';');
        // `raw` takes precedence over the parsed fields, so code that changes a parameter's values
        // must clear it for the change to be written.
        if (!p.raw.empty()) {
            out += p.raw;
            continue;
        }
        if (p.bare) {
            out += p.values.empty() ? std::string() : p.values.front();
            continue;
        }
        out += p.name;
        out.push_back('=');
        for (size_t i = 0; i < p.values.size(); ++i) {
            if (i) {
                out.push_back(',');
            }
            const std::string& v = p.values[i];
            // A value holding ':', ';' or ',' is quoted so that it does not end the parameter
            // early. Double quotes and line breaks are removed, as they would end the quoted text
            // or the line: a;b"c is written as "a;bc".
            bool quote = v.find_first_of(":;,") != std::string::npos;
            std::string clean;
            for (char c : v) {
                if (c != '"' && c != '\r' && c != '\n') {
                    clean.push_back(c);
                }
            }
            out += quote ? "\"" + clean + "\"" : clean;
        }
    }
    return out;
}

// Folds only a to z, whatever the locale; bytes of non-ASCII characters must match exactly.
bool IsAsciiNoCaseEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') {
            x = static_cast<char>(x - 32);
        }
        if (y >= 'a' && y <= 'z') {
            y = static_cast<char>(y - 32);
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string UpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 32);
        }
    }
    return out;
}

// Unlike SplitPhysical, this does not merge a run of CRs: "\r\r\n" becomes two line feeds.
std::string NormalizeNewlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < s.size() && s[i + 1] == '\n') {
                ++i;
            }
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

namespace {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF): FromUtf8 keeps such text as it is.
bool IsValidUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // `n` is the number of continuation bytes expected. It is 0 for 80 to C1, which are stray
        // continuation bytes or leads of overlong pairs, and the text is then rejected.
        size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
        if (n == 0 || c > 0xF4 || i + n >= s.size()) {
            return false;
        }
        unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        // The second byte decides these cases: ED A0 80 would be the surrogate U+D800, and F4 90
        // would begin a value past U+10FFFF.
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
            (c == 0xF4 && c1 > 0x8F)) {
            return false;
        }
        for (size_t k = 1; k <= n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += n + 1;
    }
    return true;
}

}  // namespace

// Well-formed text is returned as it is; only malformed text goes through the conversion to the
// wide form and back.
std::string SanitizeUtf8(std::string_view s) {
    return IsValidUtf8(s) ? std::string(s) : ToUtf8(FromUtf8(s));
}

}  // namespace halyard::formats_detail
