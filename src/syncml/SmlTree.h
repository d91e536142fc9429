// The element tree of one SyncML message and its two encodings: XML (application/vnd.syncml+xml)
// through libxml2 and WBXML (application/vnd.syncml+wbxml) through libwbxml2.
//
// Every message is outside input. Decoding never loads a DTD or an external entity, refuses a
// document that declares entities, and bounds the input size, the nesting depth and the number
// of elements; a refused message yields false and a reason, never a partial tree.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halyard::syncml {

// One element: its local name (namespaces are not kept, except that DevInf, MetInf and SyncML
// elements are told apart by where they stand), its text (the concatenated character data of its
// own text children) and its child elements in document order.
struct SmlElement {
    std::string name;
    std::string text;
    std::vector<SmlElement> children;

    SmlElement() = default;
    explicit SmlElement(std::string n, std::string t = {})
        : name(std::move(n)), text(std::move(t)) {}

    // The first child of that name; nullptr when there is none.
    const SmlElement* Child(std::string_view childName) const;
    SmlElement* Child(std::string_view childName);
    // The text of the element reached by a '/'-separated path of child names ("Meta/Type");
    // empty when the path does not exist.
    std::string TextAt(std::string_view path) const;
    const SmlElement* At(std::string_view path) const;
    bool Has(std::string_view childName) const { return Child(childName) != nullptr; }

    // Appends a child and returns it.
    SmlElement& Add(std::string childName, std::string childText = {});
    // Appends a child only when the text is not empty.
    void AddIfSet(std::string childName, std::string childText);
};

enum class Encoding { Xml, Wbxml };

// Limits on what a decoder accepts.
struct DecodeLimits {
    size_t maxBytes = 8u << 20;  // size of the encoded message
    size_t maxElements = 200000;
    size_t maxDepth = 64;
};

// The content type of an encoding and back ("application/vnd.syncml+xml" or "...+wbxml",
// parameters such as "; charset=UTF-8" ignored, letter case ignored). False for another type.
const char* ContentType(Encoding encoding);
bool EncodingFromContentType(std::string_view contentType, Encoding* encoding);

// Decodes one message. True with the root element (<SyncML>) in *root; false with a short reason
// in *error (and *root untouched) for a document that is not well-formed, too large or too deep,
// declares entities, or whose root is not SyncML.
bool Decode(Encoding encoding, std::string_view bytes, SmlElement* root, std::string* error,
            const DecodeLimits& limits = {});

// Encodes a message whose root is <SyncML>. `version` is "1.1" or "1.2" and selects the
// namespaces (SYNCML:SYNCML1.2 ...) and, in WBXML, the public identifier. False with a reason
// when libwbxml2 refuses the document.
bool Encode(Encoding encoding, const SmlElement& root, const std::string& version,
            std::string* bytes, std::string* error);

// The length of the XML text that Encode would write for one element (with the namespaces of its
// place as a SyncML body element): an upper bound of its WBXML size, used to fill messages up to
// the peer's maximum message size.
size_t XmlLength(const SmlElement& element);

}  // namespace halyard::syncml
