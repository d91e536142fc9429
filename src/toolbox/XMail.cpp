#include "toolbox/XMail.h"

namespace halyard {
namespace {

// A Content value always ends in CR LF: mail clients split the body on it.
Text WithLineEnd(int32_t id, const Text& value) {
    if (id != CXMail::PARAM_CONTENT || value.ends_with(u"\r\n")) {
        return value;
    }
    return value + u"\r\n";
}

}  // namespace

Text CXMail::GetShortDescription() const {
    Text uid;
    GetUID(uid);
    return uid.empty() ? CXObject::GetShortDescription() : uid;
}

void CXMail::SetValue(int32_t id, const Text& value, const Text& attribute) {
    CXObject::SetValue(id, WithLineEnd(id, value), attribute);
}

void CXMail::AddValue(int32_t id, const Text& value, const Text& attribute) {
    CXObject::AddValue(id, WithLineEnd(id, value), attribute);
}

}  // namespace halyard
