/*
 * Withholds events outside a window of days from the list that goes to the device.
 * InitCalendarWindow has to run first, because it sets the mode flags, the two ends and
 * m_windowComputed, which the later steps read. RemoveEventsOutsideCalendarWindow then puts each
 * outgoing item to IsEventWithinCalendarWindow and takes out those that fail.
 * CFilterCalendarCleanDevice inherits the same window and test and uses them to delete events on
 * the device.
 */
#include "settings/FilterSettingCalendar.h"

#include <memory>

#include "infra/Logger.h"
#include "session/SyncSessionContext.h"
#include "session/SyncSettings.h"
#include "session/TransactionManager.h"
#include "toolbox/XEvent.h"
#include "toolbox/XRecurrency.h"
#include "toolbox/XUtils.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "engine.syncsession.settings.calendarfilter";

// The end of a window that has none: 9999-12-31 23:59:59, no zone conversion.
CDateTime OpenWindowEnd() {
    return CDateTime(9999, 12, 31, 23, 59, 59);
}

Text UtcText(const CDateTime& dt) {
    return dt.FormatUtcText();
}

}  // namespace

CFilterSettingCalendar::CFilterSettingCalendar() {
    FunctionTracer trace(kCategory, "CFilterSettingCalendar");
}

CFilterSettingCalendar::~CFilterSettingCalendar() {
    FunctionTracer trace(kCategory, "~CFilterSettingCalendar");
}

bool CFilterSettingCalendar::ApplyFilter(CTransactionManager& transMgr,
                                         CSyncSessionContext& context) {
    InitCalendarWindow(context);
    RemoveEventsOutsideCalendarWindow(transMgr, context);
    return true;
}

void CFilterSettingCalendar::InitCalendarWindow(CSyncSessionContext& context) {
    const CSyncSettings& settings = context.GetSettings();
    m_bCalSyncFuture = settings.ShouldSyncFutureCalendarItems();
    m_bCalSyncAll = settings.ShouldSyncAllCalendarItems();
    settings.GetCalendarWindowDays(m_priorDays, m_afterDays);
    settings.GetCalendarPriorFutureDays(m_priorFutureDays);

    // "Sync all" wins when both flags are set. The start can keep its old value, because
    // IsEventWithinCalendarWindow answers true in this mode before it looks at either end.
    if (m_bCalSyncAll) {
        m_windowEnd = OpenWindowEnd();
        m_windowComputed = true;
        return;
    }
    bool ok = false;
    if (m_bCalSyncFuture) {
        // The helper fills both ends, but only the start is wanted here, so its end goes into a
        // throwaway variable. The far-off end set below lets the later comparisons work without a
        // special case for an open window.
        CDateTime unusedEnd;
        ok = CXUtils::GetCalendarWindow(m_windowStart, unusedEnd, m_priorFutureDays, 0);
        m_windowEnd = OpenWindowEnd();
    } else {
        // With 7 days before and 30 after, a run on 15 June gives a window from 8 June 00:00:00 to
        // 15 July 23:59:59 local time, held in UTC.
        ok = CXUtils::GetCalendarWindow(m_windowStart, m_windowEnd, m_priorDays, m_afterDays);
    }
    // The ends cannot show a failure, since they hold valid date-times from construction or an
    // earlier run. This flag is what the removal step and the device clean-up check before they
    // compare anything.
    m_windowComputed = ok;
    if (!ok) {
        log::Debug(kCategory, "Daterange for calendar sync window could not be created");
    }
}

bool CFilterSettingCalendar::IsEventWithinCalendarWindow(CXObject* item) {
    FunctionTracer trace(kCategory, "IsEventWithinCalendarWindow");
    // Items of other types pass before any date is read, so they stay in the list whatever the
    // window is.
    if (item->GetType() != XEVENT || m_bCalSyncAll) {
        log::Debug(kCategory, "Calendar window is not used for and bCalSyncAll ");
        return true;
    }
    const auto* event = dynamic_cast<const CXEvent*>(item);
    std::unique_ptr<CXRecurrency> recurrency = event ? event->GetRecurrency() : nullptr;
    // A null event leaves the recurrency null too, so beyond this check both pointers can be used
    // without a further test.
    if (!recurrency) {
        log::Error(kCategory, "Could not get recurrency rule for event. Aborting.");
        return false;
    }
    log::Debug(kCategory, "Calendar SyncWindow = %s to %s", UtcText(m_windowStart),
               UtcText(m_windowEnd));

    // An event whose dates cannot be read is never taken for one outside the window: withholding
    // it or deleting it from the device would lose it on a guess.
    const bool recurring = recurrency->HasRecurrence();
    CDateTime start;
    CDateTime end;
    Text endText;
    // The raw text serves only to tell an end that is missing from one that is present but cannot
    // be read as a date.
    const bool hasEndText = event->GetValue(CXEvent::PARAM_TIME_END, endText, 0);
    const bool startRead = event->GetStartTime(start) && start.IsValid();
    const bool endRead = event->GetEndTime(end) && end.IsValid();
    // A start is needed in every case. A recurring event may lack an end, because its last end is
    // worked out separately below, but an end that is present must be readable. A single event
    // needs a readable end.
    if (!startRead || (!endRead && (hasEndText || !recurring))) {
        log::Warning(
            kCategory,
            "The start or end of event %s cannot be read; it counts as inside the "
            "calendar window",
            item->GetOrigin() == XORIGIN_DEVICE ? item->GetDeviceLuid() : item->GetPimLuid());
        return true;
    }

    bool result = true;
    if (recurring) {
        log::Debug(kCategory, "The Event is a recurring event");
        CDateTime lastEnd;
        // A false result is taken to mean that the series never ends, so only its start can then
        // place it outside the window.
        if (event->GetRealisticEndTime(lastEnd)) {
            // The whole span of the series is compared, not its single occurrences. For a window
            // from 8 June to 15 July, a series that ended on 1 June is outside, while a yearly one
            // held each March and running for several more years is inside.
            if (m_windowStart > lastEnd || m_windowEnd < start) {
                log::Debug(kCategory, "No recurring items in sync Window");
                result = false;
            }
        } else {
            log::Debug(kCategory, "ZVDR_DEBUG_RECURRENT Infinite recurrent event!");
            if (m_windowEnd < start) {
                log::Debug(kCategory, "Infinite recurring item not in sync Window");
                result = false;
            }
        }
        log::Debug(kCategory, "ZVDR_DEBUG_RECURRENT Sync Window = %s to %s", UtcText(m_windowStart),
                   UtcText(m_windowEnd));
        log::Debug(kCategory, "ZVDR_DEBUG_RECURRENT Recurrent Event = %s to %s", UtcText(start),
                   UtcText(lastEnd));
    } else {
        log::Debug(kCategory, "The Event is a normal event");
        // Touching an edge is enough to stay inside: an event that ends exactly at the window
        // start is kept, and so is one that begins before the window and ends within it.
        if (end < m_windowStart || start > m_windowEnd) {
            log::Fatal(kCategory, "Event item not in time window. Do not sync.");
            result = false;
        }
    }
    return result;
}

void CFilterSettingCalendar::RemoveEventsOutsideCalendarWindow(CTransactionManager& transMgr,
                                                               CSyncSessionContext& /*context*/) {
    FunctionTracer trace(kCategory, "RemoveEventsOutsideCalendarWindow");
    int32_t count = 0;
    if (!m_bCalSyncAll && !m_windowComputed) {
        // Without a window every event would count as outside it.
        log::Warning(kCategory,
                     "The calendar window could not be computed; no event is withheld from the "
                     "device");
        return;
    }
    CObjectContainer& updatesToDevice = transMgr.GetUpdatesToDevice();
    // Runs from the end so that RemoveAt does not shift an item that has yet to be tested.
    for (int32_t i = updatesToDevice.GetCount() - 1; i >= 0; --i) {
        CXObject* item = updatesToDevice.GetAt(i);
        log::Debug(kCategory, "About to call IsEventWithinCalendarWindow. XEvent content: %s",
                   log::Lazy([&] { return item->ToString(); }));
        if (!IsEventWithinCalendarWindow(item)) {
            log::Debug(kCategory,
                       "Event was not within calendar window. Removing event. XEvent content: %s",
                       log::Lazy([&] { return item->ToString(); }));
            // Only the outgoing entry goes, and no deletion is queued for the device. Deleting
            // events that the device already holds is left to CFilterCalendarCleanDevice.
            updatesToDevice.RemoveAt(i);
            ++count;
        }
    }
    log::Debug(kCategory, "Removed %d events because they were outside the calendar window.",
               count);
}

}  // namespace halyard
