// Summary records: one line of text per sent or failed item for the session's sync controller.
//
// A data record reads "DATA|op|side|luid|type||type|description"; an error record reads
// "SYNCMLERROR|FROM_x|FAILED|FAILEDITEMPIM|luid|type|type|description". Both carry the type name
// twice.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/Text.h"

namespace halyard {

class CXObject;

class CSummaryItem {
public:
    virtual ~CSummaryItem() = default;
    CSummaryItem(const CSummaryItem&) = delete;
    CSummaryItem& operator=(const CSummaryItem&) = delete;

    // Field n, 1 to 6.
    // REQUIRES: 1 <= n <= 6.
    const Text& GetField(int n) const { return m_fields[n - 1]; }
    void SetField(int n, Text value) { m_fields[n - 1] = std::move(value); }

    // The line handed to the controller.
    virtual Text ToLine() const = 0;

protected:
    CSummaryItem() = default;
    std::array<Text, 6> m_fields;
};

// A sent item: operation word, side, LUID, type name, empty, short description.
class CDataSummaryItem : public CSummaryItem {
public:
    CDataSummaryItem() = default;
    Text ToLine() const override;
};

// A failed item: from-side, "FAILED", "FAILEDITEMPIM", LUID, type name, short description.
class CSyncMLErrorSummaryItem : public CSummaryItem {
public:
    CSyncMLErrorSummaryItem() = default;
    Text ToLine() const override;
};

// The operation word of a data record: "NONE", "ADD", "REMOVE", "UPDATE", "FAILED", "IGNORED",
// "(UNKNOWN" for any other value.
Text GetOperationWord(int32_t operation);
// A data record with the item's type name (field 4) and short description (field 6); the caller
// fills the rest. REQUIRES: item present.
std::unique_ptr<CDataSummaryItem> CreateDataItem(const CXObject* item);
// An error record with the item's type name (field 5) and short description (field 6); logs
// "CreateSyncMLErrorItem pXObject" under "util.factory.summaryitem". REQUIRES: item present.
std::unique_ptr<CSyncMLErrorSummaryItem> CreateSyncMLErrorItem(const CXObject* item);

}  // namespace halyard
