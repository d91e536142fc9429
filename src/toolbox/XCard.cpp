/*
 * Chooses the short text for a contact: its name, else a phone number, else what the base class
 * gives.
 */
#include "toolbox/XCard.h"

namespace halyard {

Text CXCard::GetShortDescription() const {
    Text family;
    Text given;
    GetValue(PARAM_NAME_FAMILY, family, 0);
    GetValue(PARAM_NAME_GIVEN, given, 0);
    Text description = family.empty() ? given : family + u" " + given;
    for (int32_t phone : {PARAM_HOME_PHONE, PARAM_CELL_PHONE, PARAM_WORK_PHONE}) {
        // Tested before each read, so a text already found stays.
        if (!description.empty()) {
            break;
        }
        GetValue(phone, description, 0);
    }
    return description.empty() ? CXObject::GetShortDescription() : description;
}

}  // namespace halyard
