// CXMail: a mail message.
#pragma once

#include <string_view>

#include "toolbox/XObject.h"

namespace halyard {

// Names the parameters and fixed words of a mail item and hooks the two text setters, through
// which the base also sends numbers, dates and value lists, so Content gets its line end whichever
// of those setters is used. Storage, lookup and serialization stay in CXObject.
class CXMail : public CXObject {
public:
    // These numbers are keys in the item's maps and are written into its serialized form, so after
    // renumbering one, stored items still carry its value under the old id. Each also has a row in
    // the name table of XObject.cpp.
    static constexpr int32_t PARAM_FROM_NAME = 6000;
    static constexpr int32_t PARAM_FROM_ADDR = 6001;
    static constexpr int32_t PARAM_TO_NAME = 6002;
    static constexpr int32_t PARAM_TO_ADDR = 6003;
    static constexpr int32_t PARAM_CC_NAME = 6004;
    static constexpr int32_t PARAM_CC_ADDR = 6005;
    static constexpr int32_t PARAM_BCC_NAME = 6006;
    static constexpr int32_t PARAM_BCC_ADDR = 6007;
    static constexpr int32_t PARAM_REPLY_TO_NAME = 6008;
    static constexpr int32_t PARAM_REPLY_TO_ADDR = 6009;
    static constexpr int32_t PARAM_RECEIPT_TO_NAME = 6010;
    static constexpr int32_t PARAM_RECEIPT_TO_ADDR = 6011;
    static constexpr int32_t PARAM_SUBJECT = 6012;
    static constexpr int32_t PARAM_PRIORITY = 6013;
    static constexpr int32_t PARAM_MIME_VERSION = 6014;
    static constexpr int32_t PARAM_CONTENT_TYPE = 6015;
    static constexpr int32_t PARAM_CONTENT = 6016;
    static constexpr int32_t PARAM_ATTACHMENT_TYPE = 6017;
    static constexpr int32_t PARAM_ATTACHMENT_CHARSET = 6018;
    static constexpr int32_t PARAM_ATTACHMENT_FILENAME = 6019;
    static constexpr int32_t PARAM_ATTACHMENT_CONTENT = 6020;
    static constexpr int32_t PARAM_PARENT_FOLDER = 6021;
    static constexpr int32_t PARAM_IS_READ = 6022;
    static constexpr int32_t PARAM_MSG_ID = 6023;
    static constexpr int32_t PARAM_DATE = 6024;

    static constexpr std::u16string_view PRIORITY_HIGH = u"high";
    static constexpr std::u16string_view PRIORITY_NORMAL = u"normal";
    static constexpr std::u16string_view PRIORITY_LOW = u"low";
    // Flags are texts, not numbers: GetIntValue finds no digits in either word and gives 0 for
    // both.
    static constexpr std::u16string_view FLAG_TRUE = u"true";
    static constexpr std::u16string_view FLAG_FALSE = u"false";
    static constexpr std::u16string_view FOLDER_INBOX = u"inbox";
    static constexpr std::u16string_view FOLDER_OUTBOX = u"outbox";
    static constexpr std::u16string_view FOLDER_DRAFT = u"draft";
    static constexpr std::u16string_view FOLDER_SENT = u"sent";
    // An address value equal to this stands for an address that a PIM cannot resolve.
    static constexpr std::u16string_view NO_LOOKUP = u"#$Kestrel!Exchange_Server_No_Lookup$#";

    CXMail() = default;

    int32_t GetType() const override { return XMAIL; }
    // The UID.
    Text GetShortDescription() const override;
    // A Content value that does not end in CR LF gets CR LF appended; other ids are stored as
    // given.
    void SetValue(int32_t id, const Text& value, const Text& attribute = Text()) override;
    // The base SetValue calls this override too, so a set Content passes the check twice: "Hi"
    // gains CR LF the first time and is left alone the second.
    void AddValue(int32_t id, const Text& value, const Text& attribute = Text()) override;
};

}  // namespace halyard
