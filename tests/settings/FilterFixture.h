// The fixture of the filter tests: the scenario fixture of the synchronisation core (database,
// context of a fast sync, scripted device and PIM sinks on the session registry, log capture),
// with the calendar and task filters switched back on, the clock fixed at 10 March 2006
// 12:00 UTC in Central European time, and a transaction manager to filter.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "infra/Logger.h"
#include "session/TransactionManager.h"
#include "support/ZoneAndClock.h"
#include "sync/SyncScenario.h"
#include "toolbox/XEvent.h"
#include "toolbox/XTodo.h"

namespace halyard::testing {

class FilterTest : public SyncScenario {
protected:
    FilterTest() {
        m_context->GetSettings().SetValue(u"CalSyncAll", u"0");
        m_context->GetSettings().SetValue(u"ToDoSyncAll", u"0");
    }

    // A device row with stored event dates (UTC texts).
    void AddDeviceRow(int32_t type, const std::string& luid, const std::string& guid,
                      const std::string& start = "", const std::string& end = "",
                      int status = 200) {
        m_db.Exec(
            "INSERT INTO PIMDATARECORD (DID, DataType, LUID, ItemGUID, Status, StartDate, EndDate, "
            "Data) VALUES ('" +
            ToUtf8(kDeviceDid) + "', " + std::to_string(type) + ", '" + luid + "', '" + guid +
            "', " + std::to_string(status) + ", " + Quoted(start) + ", " + Quoted(end) + ", NULL)");
    }
    void AddPimRow(int32_t type, const std::string& luid, const std::string& guid) {
        m_db.Exec("INSERT INTO PIMDATARECORD (DID, DataType, LUID, ItemGUID, Status) VALUES ('" +
                  ToUtf8(kPimDid) + "', " + std::to_string(type) + ", '" + luid + "', '" + guid +
                  "', 200)");
    }

    // An event with the given UTC start and end texts (empty: no value).
    static std::unique_ptr<CXObject> Event(int32_t origin, const char16_t* start,
                                           const char16_t* end, const char16_t* rule = nullptr) {
        std::unique_ptr<CXObject> item = CreateXObject(XEVENT);
        item->SetOrigin(origin);
        item->SetValue(CXCalendar::PARAM_SUMMARY, u"Meeting");
        if (start != nullptr && *start != 0) {
            item->SetValue(CXEvent::PARAM_TIME_START, start);
        }
        if (end != nullptr && *end != 0) {
            item->SetValue(CXEvent::PARAM_TIME_END, end);
        }
        if (rule != nullptr) {
            item->SetValue(CXCalendar::PARAM_RRULE, rule);
        }
        return item;
    }
    static std::unique_ptr<CXObject> Task(int32_t origin, const char16_t* status,
                                          const char16_t* rule = nullptr) {
        std::unique_ptr<CXObject> item = CreateXObject(XTODO);
        item->SetOrigin(origin);
        item->SetValue(CXCalendar::PARAM_SUMMARY, u"Task");
        item->SetValue(CXTodo::PARAM_TIME_START, u"20060301T080000Z");
        if (status != nullptr) {
            item->SetValue(CXCalendar::PARAM_STATUS, status);
        }
        if (rule != nullptr) {
            item->SetValue(CXCalendar::PARAM_RRULE, rule);
        }
        return item;
    }
    // A device item (its LUID as UID and device LUID) and a PIM item after the identifier
    // preparation (PIM LUID and, when known, device LUID).
    static std::unique_ptr<CXObject> FromDevice(std::unique_ptr<CXObject> item,
                                                const char16_t* luid) {
        item->SetOrigin(XORIGIN_DEVICE);
        item->SetUID(luid);
        item->SetDeviceLuid(luid);
        return item;
    }
    static std::unique_ptr<CXObject> FromPim(std::unique_ptr<CXObject> item,
                                             const char16_t* pimLuid,
                                             const char16_t* deviceLuid = u"") {
        item->SetOrigin(XORIGIN_PIM);
        item->SetUID(pimLuid);
        item->SetPimLuid(pimLuid);
        item->SetDeviceLuid(deviceLuid);
        return item;
    }

    // Files an item in the transaction manager and, for an output, appends it there too.
    CXObject* Output(CObjectContainer& output, std::unique_ptr<CXObject> item, int32_t operation) {
        CXObject* raw = item.get();
        raw->SetOperation(operation);
        m_transMgr.GetAllItems().Add(std::move(item));
        output.Add(raw);
        return raw;
    }

    // The device LUIDs of a container, in order.
    static std::vector<std::string> DeviceLuids(CObjectContainer& container) {
        std::vector<std::string> luids;
        for (int32_t i = 0; i < container.GetCount(); ++i) {
            luids.push_back(ToUtf8(container.GetAt(i)->GetDeviceLuid()));
        }
        return luids;
    }
    // The LUIDs the device was asked for with Get.
    std::vector<std::string> Gets() const {
        std::vector<std::string> luids;
        for (const SinkCall& call : m_device->CallsOf("Get")) {
            luids.push_back(ToUtf8(call.text));
        }
        return luids;
    }

    // Exactly one line holds `fragment`, at `level`.
    void ExpectOneLine(const std::string& fragment, int32_t level) const {
        const auto lines = m_logs.Find(fragment);
        ASSERT_EQ(1u, lines.size()) << fragment;
        EXPECT_EQ(level, lines[0].level) << fragment;
    }

    static std::string Quoted(const std::string& text) {
        return text.empty() ? "NULL" : "'" + text + "'";
    }

    // 10 March 2006 12:00 UTC, 13:00 in Central European time.
    ScopedZoneAndClock m_time{CentralEuropeanZone(), UtcTimeT(2006, 3, 10, 12)};
    CTransactionManager m_transMgr{m_context.get()};
};

}  // namespace halyard::testing
