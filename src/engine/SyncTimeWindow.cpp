// The time window of the PIM's data request: the start time (changes since the previous sync) and,
// for calendar events, the filter that limits them to a window around today.

#include "engine/SyncSession.h"
#include "infra/Logger.h"
#include "session/SyncSettings.h"
#include "toolbox/VariantTime.h"
#include "toolbox/XObject.h"
#include "toolbox/XUtils.h"

namespace halyard {

namespace {
// Works out which of the PIM's items a data request covers, from the session's sync mode, its
// anchors and the calendar settings. GetTimeWindow takes the start time from the anchor in a fast
// sync and adds a START/END filter for events. GetDateRange supplies the dates for the range
// setting and answers false under the other two calendar settings. Day boundaries start from local
// midnight today and are converted to UTC text at the end.
constexpr const char* kCategory = "engine.syncsession";
// How much further back a full sync of the calendar reaches.
constexpr int32_t kFullSyncExtraDays = 90;

// Today's date at 00:00:00 local time.
CDateTime LocalMidnightToday() {
    const CDateTime now = CXUtils::GetCurrentLocalTime();
    return CDateTime(now.GetYear(), now.GetMonth(), now.GetDay(), 0, 0, 0);
}
}  // namespace

void CSyncSession::GetTimeWindow(int32_t objectType, Text& startTime, Text& filter) {
    FunctionTracer trace(kCategory, "GetTimeWindow");
    const bool fullSync = m_context.IsFullSync(objectType);
    if (fullSync) {
        log::Debug(kCategory, "This is a full sync don't set start and stop time from sync anchor");
    } else {
        log::Debug(kCategory, "This is not a full sync set start and stop time from sync anchor");
        // startTime keeps the caller's value in a full sync and also for a type without an anchor,
        // so only an existing anchor narrows the request by time.
        if (const CSyncAnchor* anchor = m_context.GetSyncAnchor(objectType, Text())) {
            startTime = anchor->GetLastPcModificationTime();
            log::Debug(kCategory, "Sync anchor retrieved. Time window from <%s> for %s", startTime,
                       GetSyncTypeName(objectType));
        }
    }
    if (objectType == XEVENT) {
        const CSyncSettings& settings = m_context.GetSettings();
        if (settings.ShouldSyncAllCalendarItems()) {
            log::Debug(kCategory, "GetTimeWindow - Sync all calendar items");
        } else if (settings.ShouldSyncFutureCalendarItems()) {
            log::Debug(kCategory, "GetTimeWindow - Sync future calendar items");
            int32_t days = 20;
            settings.GetCalendarPriorFutureDays(days);
            // With 20 days on 10 March 2024 the filter starts at midnight of 19 February; a full
            // sync goes 90 days further, to 21 November 2023.
            CDateTime start = LocalMidnightToday() - static_cast<double>(days);
            if (fullSync) {
                start -= kFullSyncExtraDays;
            }
            Text startText;
            CXUtils::DateTimeToUtcText(start, false, startText);
            filter = u"START:" + startText + u";";
        } else {
            log::Debug(kCategory, "GetTimeWindow - Sync calendar items in range");
            Text start;
            Text end;
            if (GetDateRange(XEVENT, start, end)) {
                filter = u"START:" + start + u";";
                // A full sync leaves the end open, so events after the configured window are
                // requested too.
                if (!fullSync) {
                    filter += u"END:" + end + u";";
                }
            }
        }
    }
    log::Debug(kCategory, "Sync items from <%s> with filter <%s> for %s", startTime, filter,
               GetSyncTypeName(objectType));
}

bool CSyncSession::GetDateRange(int32_t objectType, Text& start, Text& end) {
    FunctionTracer trace(kCategory, "GetDateRange");
    const CSyncSettings& settings = m_context.GetSettings();
    if (objectType != XEVENT || settings.ShouldSyncAllCalendarItems() ||
        settings.ShouldSyncFutureCalendarItems()) {
        return false;
    }
    int32_t prior = 30;
    int32_t after = 90;
    settings.GetCalendarWindowDays(prior, after);
    const CDateTime today = LocalMidnightToday();
    CDateTime startDt = today - static_cast<double>(prior);
    // The added day moves the end to the midnight after the last day: with after = 90 it is today
    // plus 91 days at 00:00, so day 90 lies wholly inside the range.
    const CDateTime endDt = today + (static_cast<double>(after) + 1.0);
    if (m_context.IsFullSync(XEVENT)) {
        startDt -= kFullSyncExtraDays;
    }
    CXUtils::DateTimeToUtcText(startDt, false, start);
    CXUtils::DateTimeToUtcText(endDt, false, end);
    return true;
}

}  // namespace halyard
