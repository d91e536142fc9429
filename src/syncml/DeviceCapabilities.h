// The capability record of the phone for one object type, built from its device information:
// every parameter the formats carry for the type, less those whose vCard or iCalendar property
// the client's CTCap for the chosen content type does not list, with the CTCap's MaxOccur and
// MaxSize as the value count and length. Without a CTCap the client is taken to keep everything.
#pragma once

#include <cstdint>

#include "syncml/DevInf.h"
#include "toolbox/XObjectCapabilities.h"

namespace halyard::syncml {

// `cap` may be nullptr (no CTCap for the content type).
void BuildCapabilities(int32_t objectType, const CtCap* cap, CXObjectCapabilities* out);

}  // namespace halyard::syncml
