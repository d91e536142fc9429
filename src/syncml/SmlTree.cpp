/*
 * Turns the bytes of a SyncML message into a tree of elements and a tree back into bytes. XML goes
 * straight through libxml2. WBXML takes a detour: the bytes are screened, converted by libwbxml2
 * to XML text, repaired, and then parsed by the same XML path, while encoding writes XML text
 * first and converts that. The tree keeps no namespaces, so the writer derives them again from
 * where each element stands. The functions share no state of their own; limits, results and error
 * texts travel as parameters.
 */
#include "syncml/SmlTree.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <wbxml/wbxml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace halyard::syncml {

// The pointer leads into the children vector, so adding to or removing from the same parent can
// leave it dangling.
const SmlElement* SmlElement::Child(std::string_view childName) const {
    for (const SmlElement& c : children) {
        if (c.name == childName) {
            return &c;
        }
    }
    return nullptr;
}

SmlElement* SmlElement::Child(std::string_view childName) {
    for (SmlElement& c : children) {
        if (c.name == childName) {
            return &c;
        }
    }
    return nullptr;
}

// Takes the first child of each name and does not go back to try a later sibling. For "Meta/Type"
// the first round finds Meta and leaves "Type"; the second finds Type and leaves an empty path,
// which ends the loop. An empty path yields the element itself.
const SmlElement* SmlElement::At(std::string_view path) const {
    const SmlElement* e = this;
    while (e != nullptr && !path.empty()) {
        const size_t slash = path.find('/');
        e = e->Child(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return e;
}

// A missing element and an element without text both give an empty string; At tells them apart.
std::string SmlElement::TextAt(std::string_view path) const {
    const SmlElement* e = At(path);
    return e != nullptr ? e->text : std::string();
}

// The reference holds only until the next child is added to the same parent, since the vector may
// then move its elements. Chained calls such as Add("Meta").Add("Type", t) are fine, because each
// adds to a different parent.
SmlElement& SmlElement::Add(std::string childName, std::string childText) {
    children.emplace_back(std::move(childName), std::move(childText));
    return children.back();
}

void SmlElement::AddIfSet(std::string childName, std::string childText) {
    if (!childText.empty()) {
        Add(std::move(childName), std::move(childText));
    }
}

const char* ContentType(Encoding encoding) {
    return encoding == Encoding::Wbxml ? "application/vnd.syncml+wbxml"
                                       : "application/vnd.syncml+xml";
}

// Cuts the parameters at the first semicolon, drops blanks and tabs and lowers the case before
// comparing: "Application/vnd.syncml+XML ; charset=UTF-8" becomes "application/vnd.syncml+xml".
// *encoding is written only when the result is true.
bool EncodingFromContentType(std::string_view contentType, Encoding* encoding) {
    std::string type(contentType.substr(0, contentType.find(';')));
    type.erase(std::remove_if(type.begin(), type.end(),
                              [](unsigned char c) { return c == ' ' || c == '\t'; }),
               type.end());
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (type == "application/vnd.syncml+xml") {
        *encoding = Encoding::Xml;
        return true;
    }
    if (type == "application/vnd.syncml+wbxml") {
        *encoding = Encoding::Wbxml;
        return true;
    }
    return false;
}

namespace {

// Frees the whole libxml2 document with its nodes, on early returns too. The tree therefore holds
// copies of names and text, not pointers into the document.
struct XmlDocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// Silences libxml2's default error printing for this thread's parses.
void IgnoreXmlError(void*, const char*, ...) {}

// Copies libxml2 nodes into SmlElement and counts the elements over the whole message, so one
// builder serves one document. It keeps a reference to the limits, which must outlive it.
class TreeBuilder {
public:
    explicit TreeBuilder(const DecodeLimits& limits) : m_limits(limits) {}

    bool Build(const xmlNode* node, SmlElement* out, size_t depth, std::string* error) {
        // The root is depth 0, so with a maxDepth of 64 an element at depth 64 passes and one at
        // 65 is refused. This also bounds the recursion, and with it the stack.
        if (depth > m_limits.maxDepth) {
            *error = "the message nests deeper than " + std::to_string(m_limits.maxDepth);
            return false;
        }
        if (++m_elements > m_limits.maxElements) {
            *error =
                "the message has more than " + std::to_string(m_limits.maxElements) + " elements";
            return false;
        }
        // libxml2 keeps a namespace prefix apart from the name, so this is the local name only.
        out->name = reinterpret_cast<const char*>(node->name);
        for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
            switch (c->type) {
                case XML_ELEMENT_NODE:
                    // The child is built in place. The pointer to it stays valid during the
                    // recursion, because that grows only the vectors below the child.
                    out->children.emplace_back();
                    if (!Build(c, &out->children.back(), depth + 1, error)) {
                        return false;
                    }
                    break;
                case XML_TEXT_NODE:
                case XML_CDATA_SECTION_NODE:
                    if (c->content != nullptr) {
                        // Text split by child elements or CDATA sections is joined into one
                        // string, so its position between the children is lost. White space
                        // between child elements ends up here as well.
                        out->text += reinterpret_cast<const char*>(c->content);
                    }
                    break;
                // Without entity substitution the parser leaves a reference to a declared entity
                // as a node of its own. Predefined ones such as &amp; and numeric ones such as
                // &#13; arrive as plain text and pass.
                case XML_ENTITY_REF_NODE:
                case XML_ENTITY_NODE:
                    *error = "the message uses an entity reference";
                    return false;
                default:
                    break;  // comments, processing instructions
            }
        }
        return true;
    }

private:
    const DecodeLimits& m_limits;
    size_t m_elements = 0;
};

bool DecodeXml(std::string_view bytes, SmlElement* root, std::string* error,
               const DecodeLimits& limits) {
    xmlSetGenericErrorFunc(nullptr, IgnoreXmlError);
    // No network, no DTD loading, no entity substitution: the document is only what it says.
    std::unique_ptr<xmlDoc, XmlDocDeleter> doc(
        xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "message.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // The parser does not run in recovery mode, so a document that is not well-formed gives no
    // document at all.
    if (!doc) {
        const xmlError* e = xmlGetLastError();
        *error = "the message is not well-formed XML";
        if (e != nullptr && e->message != nullptr) {
            std::string m = e->message;
            // libxml2 ends its messages with a line feed, which would break the closing bracket
            // onto a new line.
            while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) {
                m.pop_back();
            }
            *error += " (line " + std::to_string(e->line) + ": " + m + ")";
        }
        return false;
    }
    // The declaration alone is enough to refuse the message, whether or not the entity is used.
    if (doc->intSubset != nullptr && doc->intSubset->entities != nullptr) {
        *error = "the message declares entities";
        return false;
    }
    const xmlNode* top = xmlDocGetRootElement(doc.get());
    if (top == nullptr || std::strcmp(reinterpret_cast<const char*>(top->name), "SyncML") != 0) {
        *error = "the message's root element is not SyncML";
        return false;
    }
    // Built in a local tree and moved out only on success, so that a limit hit halfway leaves
    // *root as it was.
    SmlElement tree;
    TreeBuilder builder(limits);
    if (!builder.Build(top, &tree, 0, error)) {
        return false;
    }
    *root = std::move(tree);
    return true;
}

void AppendEscaped(std::string& out, const std::string& text, bool escapeCr);

// libwbxml2 writes opaque data as a CDATA section of raw bytes (which may hold "]]>" itself)
// and every CR raw, which an XML parser would turn into LF. This rewrites both as escaped
// character data. A CDATA section is the whole content of its element: it ends at the "]]>"
// followed by that element's end tag.
std::string RepairWbxmlXml(const std::string& xml) {
    // Example: <Data><![CDATA[a]]>b]]></Data>. The output so far ends in "<Data>", so the name is
    // Data and the search is for "]]></Data>". The content is then "a]]>b", written as "a]]&gt;b",
    // and copying goes on at "</Data>".
    static const std::string kOpen = "<![CDATA[";
    std::string out;
    out.reserve(xml.size() + xml.size() / 8);
    size_t i = 0;
    while (i < xml.size()) {
        if (xml.compare(i, kOpen.size(), kOpen) == 0) {
            // The last '<' written is the start of a real tag, because section content already
            // copied was escaped.
            const size_t tagStart = out.rfind('<');
            std::string name;
            if (tagStart != std::string::npos && !out.empty() && out.back() == '>') {
                name = out.substr(tagStart + 1, out.size() - tagStart - 2);
                // Drops the attributes, for instance a namespace declaration, which the end tag
                // does not repeat.
                name = name.substr(0, name.find(' '));
            }
            const size_t from = i + kOpen.size();
            // Without a tag name, or without the matching end tag, the first "]]>" ends the
            // section; without that, the end of the text does.
            size_t end = name.empty() ? std::string::npos : xml.find("]]></" + name + ">", from);
            if (end == std::string::npos) {
                end = xml.find("]]>", from);
            }
            if (end == std::string::npos) {
                end = xml.size();
            }
            AppendEscaped(out, xml.substr(from, end - from), true);
            // Skips the three characters of "]]>". The minimum matters when no terminator was
            // found and end is already the size of the text.
            i = std::min(xml.size(), end + 3);
            continue;
        }
        if (xml[i] == '\r') {
            out += "&#13;";
        } else {
            out += xml[i];
        }
        ++i;
    }
    return out;
}

// Reads a WBXML multi-byte integer at `*at`; false when the bytes end or it is longer than five.
bool ReadMbUint(std::string_view b, size_t* at, uint64_t* value) {
    *value = 0;
    // Each byte carries seven bits, the highest first, and a set top bit means that another byte
    // follows: 0x81 0x20 gives 1 * 128 + 32 = 160. Five bytes make at most 35 bits, which fit the
    // 64-bit value. The position moves on even when the result is false.
    for (int n = 0; n < 5 && *at < b.size(); ++n) {
        const auto c = static_cast<unsigned char>(b[(*at)++]);
        *value = (*value << 7) | (c & 0x7F);
        if ((c & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

// Whether the WBXML body carries an ENTITY that is no Unicode character. libwbxml2 aborts the
// process on a code of 2^31 or more (an assertion), so such a message is refused before it is
// handed over. The walk follows the token structure (WBXML 1.x: header, string table, tags,
// attributes, inline and table strings, extensions, opaque data); where it cannot follow, it
// leaves the judgement to libwbxml2. Opaque data is walked as a document of its own too, since
// libwbxml2 parses WBXML it finds inside (device information, for one).
bool HasBadEntity(std::string_view b, int depth = 0) {
    size_t at = 1;  // version
    uint64_t v = 0;
    // A public id of 0 means that the identifier is in the string table, and its index follows as
    // a second integer.
    if (!ReadMbUint(b, &at, &v) || (v == 0 && !ReadMbUint(b, &at, &v))) {  // public id
        return false;
    }
    if (!b.empty() && static_cast<unsigned char>(b[0]) != 0x00 && !ReadMbUint(b, &at, &v)) {
        return false;  // charset (not in WBXML 1.0)
    }
    // Compared with the bytes that remain rather than by adding to the position, so a huge length
    // cannot wrap around. The minimum keeps the subtraction from going below zero.
    if (!ReadMbUint(b, &at, &v) || v > b.size() - std::min(at, b.size())) {
        return false;  // string table
    }
    at += static_cast<size_t>(v);
    bool attributes = false;
    while (at < b.size()) {
        const auto token = static_cast<unsigned char>(b[at++]);
        switch (token) {
            case 0x00:  // SWITCH_PAGE
                // Skips the page number, which could otherwise be taken for a token. If it was the
                // last byte, the loop condition ends the walk.
                ++at;
                break;
            case 0x01:  // END
                attributes = false;
                break;
            case 0x02:  // ENTITY
                if (!ReadMbUint(b, &at, &v)) {
                    return false;
                }
                // 0x10FFFF is the highest Unicode code point.
                if (v > 0x10FFFF) {
                    return true;
                }
                break;
            case 0x03:  // STR_I
            case 0x40:
            case 0x41:
            case 0x42:  // EXT_I_n
                // An inline string runs to its zero byte. Its characters must be skipped whole, or
                // they would be read as tokens.
                at = b.find('\0', at);
                if (at == std::string_view::npos) {
                    return false;
                }
                ++at;
                break;
            case 0x43:  // PI: attributes up to END
                attributes = true;
                break;
            case 0x04:
            case 0x44:
            case 0x84:
            case 0xC4:  // LITERAL forms
            case 0x80:
            case 0x81:
            case 0x82:  // EXT_T_n
            case 0x83:  // STR_T
                // Each of these tokens is followed by one integer, which has to be consumed to
                // stay in step.
                if (!ReadMbUint(b, &at, &v)) {
                    return false;
                }
                if (!attributes && (token == 0x84 || token == 0xC4)) {
                    attributes = true;
                }
                break;
            case 0xC0:
            case 0xC1:
            case 0xC2:  // EXT_n
                break;
            case 0xC3:  // OPAQUE
                if (!ReadMbUint(b, &at, &v) || v > b.size() - std::min(at, b.size())) {
                    return false;
                }
                // A false from the inner walk may only mean that the data is not WBXML, so the
                // outer walk goes on behind it. The depth bound limits the recursion for nested
                // opaque data.
                if (depth < 8 && HasBadEntity(b.substr(at, static_cast<size_t>(v)), depth + 1)) {
                    return true;
                }
                at += static_cast<size_t>(v);
                break;
            default:
                if (!attributes && (token & 0x80) != 0) {
                    attributes = true;  // a tag with attributes; they run up to END
                }
                break;
        }
    }
    return false;
}

bool DecodeWbxml(std::string_view bytes, SmlElement* root, std::string* error,
                 const DecodeLimits& limits) {
    // Has to come before the converter sees the bytes.
    if (HasBadEntity(bytes)) {
        *error = "the message is not valid SyncML WBXML (an entity that is no character)";
        return false;
    }
    WBXMLConvWBXML2XML* conv = nullptr;
    if (wbxml_conv_wbxml2xml_create(&conv) != WBXML_OK) {
        *error = "the WBXML converter could not be created";
        return false;
    }
    // The compact form adds no indentation, and preserving white space keeps blanks that belong to
    // the text, so item data comes through unaltered.
    wbxml_conv_wbxml2xml_set_gen_type(conv, WBXML_GEN_XML_COMPACT);
    wbxml_conv_wbxml2xml_enable_preserve_whitespaces(conv);
    std::string input(bytes);  // libwbxml2 takes a mutable buffer
    WB_UTINY* xml = nullptr;
    WB_ULONG xmlLength = 0;
    const WBXMLError rc =
        wbxml_conv_wbxml2xml_run(conv, reinterpret_cast<WB_UTINY*>(input.data()),
                                 static_cast<WB_ULONG>(input.size()), &xml, &xmlLength);
    // The output buffer does not belong to the converter, so the converter can go at once, for
    // success and failure alike. The buffer is released separately with free on both paths.
    wbxml_conv_wbxml2xml_destroy(conv);
    if (rc != WBXML_OK || xml == nullptr) {
        if (xml != nullptr) {
            std::free(xml);
        }
        *error = std::string("the message is not valid SyncML WBXML (") +
                 reinterpret_cast<const char*>(wbxml_errors_string(rc)) + ")";
        return false;
    }
    std::string text = RepairWbxmlXml(std::string(reinterpret_cast<const char*>(xml), xmlLength));
    std::free(xml);
    // The limits on depth and elements carry over as they are; only the byte limit is widened,
    // from 8 MiB to 64 MiB with the defaults.
    DecodeLimits xmlLimits = limits;
    // The XML form of a WBXML document is several times longer than the bytes that came in.
    xmlLimits.maxBytes = limits.maxBytes * 8;
    // DecodeXml does not look at maxBytes itself, so the size of the converted text is checked
    // here.
    if (text.size() > xmlLimits.maxBytes) {
        *error = "the message is too large";
        return false;
    }
    return DecodeXml(text, root, error, xmlLimits);
}

// `escapeCr`: a CR is written as a character reference (XML sent as it is). For the XML that
// libwbxml2 reads it stays raw: libwbxml2 writes every line end of text as CR LF, and a
// reference would give CR CR LF.
void AppendEscaped(std::string& out, const std::string& text, bool escapeCr) {
    // Escaping '>' as well means that "]]>" cannot occur in the written text.
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\r':
                out += escapeCr ? "&#13;" : "\r";
                break;
            default:
                out += c;
        }
    }
}

// Where an element stands decides its namespace declaration.
enum class Space { SyncML, MetInf, DevInf };

// Writes an element and its subtree without added white space, the text before the children.
// `parent` is the namespace in force around the element, and `declareSpace` is set for the
// children of a SyncML Meta. Names are written as they stand, so they must be valid XML names.
void AppendElement(std::string& out, const SmlElement& e, Space parent, bool declareSpace,
                   bool escapeCr) {
    Space own = parent;
    const char* xmlns = nullptr;
    if (e.name == "DevInf") {
        own = Space::DevInf;
        xmlns = "syncml:devinf";
    } else if (declareSpace) {
        own = Space::MetInf;
        xmlns = "syncml:metinf";
    }
    out += '<';
    out += e.name;
    // Declared only where the namespace changes. A Type inside Meta is written as <Type
    // xmlns='syncml:metinf'>, while its own children inherit MetInf and carry no declaration; a
    // DevInf inside Data declares syncml:devinf once for its subtree.
    if (xmlns != nullptr && own != parent) {
        out += " xmlns='";
        out += xmlns;
        out += '\'';
    }
    if (e.text.empty() && e.children.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    AppendEscaped(out, e.text, escapeCr);
    // The children of a SyncML Meta element are MetInf elements.
    const bool metaChildren = own == Space::SyncML && e.name == "Meta";
    for (const SmlElement& c : e.children) {
        AppendElement(out, c, own, metaChildren, escapeCr);
    }
    out += "</";
    out += e.name;
    out += '>';
}

std::string XmlText(const SmlElement& root, const std::string& version, bool doctype,
                    bool escapeCr) {
    // Anything but "1.1" is written as 1.2.
    const std::string v = version == "1.1" ? "1.1" : "1.2";
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    if (doctype) {
        // The document type is written only for libwbxml2, which can tell the language and version
        // of the document from the public identifier.
        out += "<!DOCTYPE SyncML PUBLIC \"-//SYNCML//DTD SyncML " + v +
               "//EN\" "
               "\"http://www.openmobilealliance.org/tech/DTD/OMA-TS-SyncML_RepPro_DTD-V1_2.dtd\">";
    }
    // The root tag is fixed; the name of the given root element is not consulted.
    out += "<SyncML xmlns='SYNCML:SYNCML" + v + "'>";
    AppendEscaped(out, root.text, escapeCr);
    for (const SmlElement& c : root.children) {
        AppendElement(out, c, Space::SyncML, false, escapeCr);
    }
    out += "</SyncML>";
    return out;
}

}  // namespace

bool Decode(Encoding encoding, std::string_view bytes, SmlElement* root, std::string* error,
            const DecodeLimits& limits) {
    // Checked before any parser runs; a message of exactly maxBytes still passes.
    if (bytes.size() > limits.maxBytes) {
        *error = "the message is larger than " + std::to_string(limits.maxBytes) + " bytes";
        return false;
    }
    if (bytes.empty()) {
        *error = "the message is empty";
        return false;
    }
    return encoding == Encoding::Wbxml ? DecodeWbxml(bytes, root, error, limits)
                                       : DecodeXml(bytes, root, error, limits);
}

bool Encode(Encoding encoding, const SmlElement& root, const std::string& version,
            std::string* bytes, std::string* error) {
    // This path has no failure and leaves *error alone.
    if (encoding == Encoding::Xml) {
        *bytes = XmlText(root, version, false, true);
        return true;
    }
    // With the document type and with raw CRs, unlike the XML that is sent as it is.
    std::string xml = XmlText(root, version, true, false);
    WBXMLConvXML2WBXML* conv = nullptr;
    if (wbxml_conv_xml2wbxml_create(&conv) != WBXML_OK) {
        *error = "the WBXML converter could not be created";
        return false;
    }
    wbxml_conv_xml2wbxml_set_version(conv, WBXML_VERSION_12);
    wbxml_conv_xml2wbxml_enable_preserve_whitespaces(conv);
    // Without a string table the strings are written inline, where they occur.
    wbxml_conv_xml2wbxml_disable_string_table(conv);
    WB_UTINY* out = nullptr;
    WB_ULONG outLength = 0;
    const WBXMLError rc =
        wbxml_conv_xml2wbxml_run(conv, reinterpret_cast<WB_UTINY*>(xml.data()),
                                 static_cast<WB_ULONG>(xml.size()), &out, &outLength);
    wbxml_conv_xml2wbxml_destroy(conv);
    if (rc != WBXML_OK || out == nullptr) {
        if (out != nullptr) {
            std::free(out);
        }
        *error = std::string("the answer could not be encoded as WBXML (") +
                 reinterpret_cast<const char*>(wbxml_errors_string(rc)) + ")";
        return false;
    }
    // Copied by length, since WBXML contains zero bytes. *bytes is not touched when the conversion
    // fails.
    bytes->assign(reinterpret_cast<const char*>(out), outLength);
    std::free(out);
    return true;
}

// Writes the element out in full and measures it, so the cost grows with its content; an empty
// Final counts 8, for "<Final/>". A CR counts five characters here, as in the XML form. Measure a
// Meta as a whole: a child of it measured alone lacks its namespace declaration.
size_t XmlLength(const SmlElement& element) {
    std::string out;
    AppendElement(out, element, Space::SyncML, false, true);
    return out.size();
}

}  // namespace halyard::syncml
