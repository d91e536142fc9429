// The content-line codec shared by the vCard, iCalendar and vCalendar readers and writers: the
// text split into logical lines (unfolded, quoted-printable soft breaks joined), each line into
// group, name, parameters and raw value, and the lines into BEGIN/END components. Each logical
// line remembers the byte range of its physical lines, so that a merge can copy untouched lines
// as they stood.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "formats/ItemFormat.h"

namespace halyard::formats_detail {

struct Param {
    std::string name;                 // upper-cased; "TYPE" for a bare 2.1 word such as HOME
    std::vector<std::string> values;  // quotes removed, otherwise as written
    bool bare = false;                // written as a bare word without "="
    std::string raw;                  // the parameter as it stood in the source ("" if new)
};

struct ContentLine {
    size_t lineNo = 0;    // first physical line, 1-based
    size_t rawBegin = 0;  // byte range of the physical lines in the source, line ends included
    size_t rawEnd = 0;
    std::string group;  // as written, without the dot
    std::string name;   // upper-cased
    std::vector<Param> params;
    std::string value;  // unfolded, soft breaks joined, not decoded
    // The line ends in an open quoted-printable soft break: a reader joins the next non-blank
    // line to it, so nothing new may be put right behind it.
    bool softBreakOpen = false;

    // The values of a parameter (empty when absent); names compare upper-cased.
    const Param* FindParam(std::string_view name) const;
    // True when TYPE (in any spelling, bare words included) lists `type` (case-insensitive).
    bool HasType(std::string_view type) const;
    // The first value of a parameter, "" when absent.
    std::string ParamValue(std::string_view name) const;
};

struct Component {
    std::string name;  // upper-cased
    size_t begin = 0;  // index of the BEGIN line in Document::lines
    size_t end = 0;    // index of the END line (== begin when unterminated)
    bool terminated = false;
    bool oversized = false;        // more lines than FormatLimits::maxLinesPerObject: not parsed
    std::vector<size_t> props;     // indices of its own property lines
    std::vector<size_t> children;  // indices in Document::components
};

struct Document {
    std::string_view source;
    std::vector<ContentLine> lines;
    std::vector<Component> components;
    std::vector<size_t> roots;     // top-level components in order
    bool refused = false;          // the input broke a limit; nothing was parsed
    std::string lineEnd = "\r\n";  // the line end of the source's first line ("\n" or "\r\n")
};

// Parses `text`. Problems go to `issues`; the document holds what could be parsed.
Document ParseDocument(std::string_view text, const FormatLimits& limits,
                       std::vector<FormatIssue>& issues);

// ---- value decoding ----------------------------------------------------------------------

// The value of a vCard 2.1 / vCalendar 1.0 line as UTF-8: quoted-printable decoded when
// ENCODING says so, converted from its CHARSET (UTF-8 assumed without one; invalid bytes become
// U+FFFD on conversion to Text).
std::string DecodeLegacyValue(const ContentLine& line);
// Splits a raw value on unescaped `sep` (a backslash escapes the next character).
std::vector<std::string> SplitEscaped(std::string_view value, char sep);
// RFC 6350 / RFC 5545 text unescaping: \n \N newline, \\ \; \, \: as the character.
std::string Unescape(std::string_view value);
// 2.1 and vCalendar values: "\;", "\,", "\\" and the "\n" most writers use for a line break.
std::string UnescapeLegacy(std::string_view value);

// ---- writing -----------------------------------------------------------------------------

// Escapes text for vCard 3.0/4.0 and iCalendar (\\ \; \, newline as \n). `escapeComma` false
// for values where commas are literal by convention (none of the mapped ones).
std::string Escape(std::string_view text);
// Escapes ';' and '\' only (2.1 and vCalendar structured components).
std::string EscapeLegacy(std::string_view text);
// Quoted-printable of UTF-8 bytes (=XX for non-printable, '=' and non-ASCII; CRLF for newline).
std::string EncodeQuotedPrintable(std::string_view bytes);
// Whether a legacy value needs CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE (non-ASCII or line
// breaks).
bool NeedsQuotedPrintable(std::string_view text);

// One physical text of a content line: "name" + params + ":" + value, folded at 75 octets
// (never inside a UTF-8 sequence) and ended with `lineEnd`. A quoted-printable value (starting at
// `qpValueStart` in `logical`) is not folded but broken with soft breaks at 76 octets; the name and
// parameters before it stay whole.
std::string FoldLine(std::string_view logical, std::string_view lineEnd,
                     size_t qpValueStart = std::string_view::npos);

// A parameter list as written by the writers: ";NAME=v1,v2" with quotes where a value needs them.
std::string FormatParams(const std::vector<Param>& params);

// CRLF (and a lone CR) as LF: the item model's line break.
std::string NormalizeNewlines(std::string_view s);

// UTF-8 helpers.
bool IsAsciiNoCaseEqual(std::string_view a, std::string_view b);
std::string UpperAscii(std::string_view s);
// Valid UTF-8 (bytes that are not become U+FFFD).
std::string SanitizeUtf8(std::string_view s);

}  // namespace halyard::formats_detail
