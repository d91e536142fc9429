/*
 * Turns a sent or failed item into one line of text with fields separated by bars. The factory
 * functions fill in the type name and description, and the caller sets the remaining fields by
 * number. ToLine comes last, as it joins whatever the fields hold at that moment.
 */
#include "sync/SummaryItem.h"

#include "infra/Logger.h"
#include "session/SyncSettings.h"
#include "toolbox/XObject.h"

namespace halyard {

namespace {
constexpr const char* kCategory = "util.factory.summaryitem";

// Puts the repeated value between the fifth and sixth fields, which gives eight parts: the head,
// five fields, the repeat and the description. Bars inside a field are not escaped.
Text JoinFields(std::u16string_view head, const std::array<Text, 6>& fields, const Text& repeated) {
    Text line(head);
    for (int i = 0; i < 5; ++i) {
        line += u'|';
        line += fields[i];
    }
    line += u'|';
    line += repeated;
    line += u'|';
    line += fields[5];
    return line;
}
}  // namespace

Text CDataSummaryItem::ToLine() const {
    return JoinFields(u"DATA", m_fields, m_fields[3]);
}

// The type name sits one field later than in a data record, hence index 4 here and 3 there.
Text CSyncMLErrorSummaryItem::ToLine() const {
    return JoinFields(u"SYNCMLERROR", m_fields, m_fields[4]);
}

Text GetOperationWord(int32_t operation) {
    switch (operation) {
        case XOPERATION_NONE:
            return u"NONE";
        case XOPERATION_ADDED:
            return u"ADD";
        case XOPERATION_REMOVED:
            return u"REMOVE";
        case XOPERATION_UPDATED:
            return u"UPDATE";
        case XOPERATION_FAILED:
            return u"FAILED";
        case XOPERATION_IGNORED:
            return u"IGNORED";
        default:
            return u"(UNKNOWN";
    }
}

std::unique_ptr<CDataSummaryItem> CreateDataItem(const CXObject* item) {
    auto summary = std::make_unique<CDataSummaryItem>();
    summary->SetField(4, FromUtf8(GetSyncTypeName(item->GetType())));
    summary->SetField(6, item->GetShortDescription());
    return summary;
}

std::unique_ptr<CSyncMLErrorSummaryItem> CreateSyncMLErrorItem(const CXObject* item) {
    log::Debug(kCategory, "CreateSyncMLErrorItem pXObject");
    auto summary = std::make_unique<CSyncMLErrorSummaryItem>();
    summary->SetField(5, FromUtf8(GetSyncTypeName(item->GetType())));
    summary->SetField(6, item->GetShortDescription());
    return summary;
}

}  // namespace halyard
