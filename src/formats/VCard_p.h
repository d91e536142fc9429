// The contact mapper: one VCARD component and a CXCard item, in one vCard version.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "formats/Mapping_p.h"

namespace halyard::formats_detail {

enum class VCardVersion { V21, V30, V40 };

// The version a VCARD component declares (2.1 without VERSION).
VCardVersion VCardVersionOf(const Document& doc, const Component& comp);

class VCardMapper : public ComponentMapper {
public:
    explicit VCardMapper(VCardVersion version);
    const std::vector<FieldDef>& Fields() const override;
    void Read(const Document& doc, const Component& comp, CXObject& item, Claims& claims,
              std::vector<FormatIssue>& issues) const override;
    std::vector<GenLine> Write(int key, const CXObject& item) const override;
    bool AttributesMatter(int32_t id) const override;

    // BEGIN:VCARD to END:VCARD with CRLF line ends.
    std::string WriteCard(const CXObject& item) const;

private:
    std::vector<std::string> Components(const ContentLine& l, bool structured) const;
    void ReadAdr(const ContentLine& l, const std::array<int32_t, 7>& ids, CXObject& item) const;
    GenLine Line(const char* name, const std::vector<std::string>& components,
                 std::vector<const char*> types) const;

    VCardVersion m_version;
};

}  // namespace halyard::formats_detail
