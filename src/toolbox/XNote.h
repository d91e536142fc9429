// CXNote: a note.
#pragma once

#include <string_view>

#include "toolbox/XObject.h"

namespace halyard {

class CXNote : public CXObject {
public:
    static constexpr int32_t PARAM_NOTE = 5001;
    static constexpr int32_t PARAM_CREATION_DATE = 5002;

    static constexpr std::u16string_view VERSION = u"1.1";

    CXNote() = default;

    int32_t GetType() const override { return XNOTE; }
    // The first line of the Note.
    Text GetShortDescription() const override;
};

}  // namespace halyard
