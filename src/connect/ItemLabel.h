// A short label of an item for a session's report: the name of a contact, the summary of an
// event or a task (marked recurring or completed), the start of a note, the subject of a mail;
// in double quotes.
#pragma once

#include <string>

namespace halyard {
class CXObject;
}

namespace halyard::connect {

std::string ItemLabel(const CXObject& item);

}  // namespace halyard::connect
