/*
 * Describes a note by the first non-empty line of its text, else by the base's empty description.
 */
#include "toolbox/XNote.h"

#include "toolbox/XDescription_p.h"

namespace halyard {

Text CXNote::GetShortDescription() const {
    Text note;
    GetValue(PARAM_NOTE, note, 0);
    Text description = detail::FirstLine(note);
    return description.empty() ? CXObject::GetShortDescription() : description;
}

}  // namespace halyard
