// CXGenericObject: an item without type-specific behaviour (object type 4096).
#pragma once

#include "toolbox/XObject.h"

namespace halyard {

class CXGenericObject : public CXObject {
public:
    CXGenericObject() = default;

    int32_t GetType() const override { return XGENERIC; }
};

}  // namespace halyard
