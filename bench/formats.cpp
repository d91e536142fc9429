// The format library: reading and writing a typical contact (vCard 3.0 and 2.1) and a recurring
// event (iCalendar with its zone, vCalendar), merging onto an original, and reading 10,000
// contacts of one file.
#include <benchmark/benchmark.h>

#include <string>

#include "formats/ItemFormat.h"

namespace {

using namespace halyard;

// Non-ASCII letters are written as UTF-8 bytes. The street is split into two literals because a
// hex escape takes every hex digit that follows: \x9F followed directly by "e" would be read as
// \x9Fe, which does not fit a char. In the name the next letter is "l", no hex digit, so no split
// is needed.
const char* kContact =
    "BEGIN:VCARD\r\n"
    "VERSION:3.0\r\n"
    "UID:7a1b3c55-2f0e-4d1e-9a61-0c9d2b8e4f17\r\n"
    "REV:20240301T101500Z\r\n"
    "N:M\xC3\xBCller;Anna;Maria;Dr.;\r\n"
    "FN:Dr. Anna Maria M\xC3\xBCller\r\n"
    "ORG:Example GmbH;Research\r\n"
    "TITLE:Head of Research\r\n"
    "TEL;TYPE=HOME,VOICE:+49 30 1234567\r\n"
    "TEL;TYPE=CELL,PREF:+49 170 7654321\r\n"
    "TEL;TYPE=WORK,VOICE:+49 30 7654321\r\n"
    "EMAIL;TYPE=INTERNET,PREF:anna@example.org\r\n"
    "EMAIL;TYPE=INTERNET,WORK:a.mueller@example.com\r\n"
    "ADR;TYPE=HOME:;;Hauptstra\xC3\x9F"
    "e 1;Berlin;;10115;Germany\r\n"
    "BDAY:1980-02-29\r\n"
    "URL:https://example.org/~anna\r\n"
    "NOTE:Met at the conference in 2019\\, prefers e-mail.\r\n"
    "X-SOCIALPROFILE;TYPE=twitter:https://twitter.com/anna\r\n"
    "END:VCARD\r\n";

// The series crosses a clock change, so its zone matters: the first meeting at 10:00 is 09:00 UTC,
// while the excluded ones on 1 April and 20 May, both Mondays of the series, would be at 08:00
// UTC. UNTIL is in UTC and means 23:59:59 on 31 December in Berlin.
const char* kEvent =
    "BEGIN:VCALENDAR\r\n"
    "VERSION:2.0\r\n"
    "PRODID:-//Mozilla.org/NONSGML Mozilla Calendar V1.1//EN\r\n"
    "BEGIN:VTIMEZONE\r\n"
    "TZID:Europe/Berlin\r\n"
    "BEGIN:DAYLIGHT\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\n"
    "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
    "END:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
    "DTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
    "END:STANDARD\r\n"
    "END:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:3f2c9a10-55b1-4f7e-8d2a-6b0e1c4d7a99\r\n"
    "DTSTAMP:20240301T120000Z\r\n"
    "CREATED:20240201T080000Z\r\n"
    "LAST-MODIFIED:20240301T120000Z\r\n"
    "SUMMARY:Team meeting\r\n"
    "DESCRIPTION:Weekly status\\, agenda in the wiki.\r\n"
    "LOCATION:Room 4.11\r\n"
    "CATEGORIES:Business,Meeting\r\n"
    "DTSTART;TZID=Europe/Berlin:20240304T100000\r\n"
    "DTEND;TZID=Europe/Berlin:20240304T110000\r\n"
    "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;UNTIL=20241231T225959Z\r\n"
    "EXDATE;TZID=Europe/Berlin:20240401T100000,20240520T100000\r\n"
    "ORGANIZER;CN=Boss:mailto:boss@example.org\r\n"
    "ATTENDEE;CN=Anna;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:anna@example.org\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";

void BM_ReadContact(benchmark::State& state) {
    // The result is destroyed at the end of each pass, so the time includes freeing the items as
    // well as reading them.
    for (auto _ : state) {
        ReadResult r = ReadItems(kContact, ItemFormat::VCard30);
        benchmark::DoNotOptimize(r.items.data());
    }
}
BENCHMARK(BM_ReadContact);

void BM_WriteContact(benchmark::State& state) {
    // The item is moved out of the temporary result and outlives it. If nothing was read, at(0)
    // throws instead of letting the benchmark run on a missing item.
    auto item = std::move(ReadItems(kContact, ItemFormat::VCard30).items.at(0));
    // An argument of 21 selects vCard 2.1, any other 3.0. The item is read from the 3.0 text in
    // both cases, so only the writer differs.
    ItemFormat format = state.range(0) == 21 ? ItemFormat::VCard21 : ItemFormat::VCard30;
    for (auto _ : state) {
        benchmark::DoNotOptimize(WriteItem(*item, format));
    }
}
BENCHMARK(BM_WriteContact)->Arg(21)->Arg(30);

void BM_MergeContact(benchmark::State& state) {
    auto item = std::move(ReadItems(kContact, ItemFormat::VCard30).items.at(0));
    // Differs from the number in kContact, so the merge has a real change to make. It is set once;
    // the original text is constant, so each pass repeats the same merge.
    item->SetValue(1027, u"+49 170 0000000");  // the cell phone
    for (auto _ : state) {
        benchmark::DoNotOptimize(MergeItem(kContact, *item));
    }
}
BENCHMARK(BM_MergeContact);

void BM_ReadRecurringEvent(benchmark::State& state) {
    for (auto _ : state) {
        ReadResult r = ReadItems(kEvent, ItemFormat::ICalendar20);
        benchmark::DoNotOptimize(r.items.data());
    }
}
BENCHMARK(BM_ReadRecurringEvent);

void BM_WriteRecurringEvent(benchmark::State& state) {
    auto item = std::move(ReadItems(kEvent, ItemFormat::ICalendar20).items.at(0));
    // An argument of 10 selects vCalendar 1.0, any other iCalendar 2.0, again from one and the
    // same item.
    ItemFormat format = state.range(0) == 10 ? ItemFormat::VCalendar10 : ItemFormat::ICalendar20;
    for (auto _ : state) {
        benchmark::DoNotOptimize(WriteItem(*item, format));
    }
}
BENCHMARK(BM_WriteRecurringEvent)->Arg(10)->Arg(20);

void BM_MergeRecurringEvent(benchmark::State& state) {
    auto item = std::move(ReadItems(kEvent, ItemFormat::ICalendar20).items.at(0));
    // Only this value differs from the original; the recurrence, the exceptions and the zone are
    // still as they were read.
    item->SetValue(2003, u"Team meeting (moved)");  // the summary
    for (auto _ : state) {
        benchmark::DoNotOptimize(MergeItem(kEvent, *item));
    }
}
BENCHMARK(BM_MergeRecurringEvent);

void BM_Read10000Contacts(benchmark::State& state) {
    std::string text;
    // The same card 10,000 times, UID included, put together before the timed loop. The count
    // checked below thus also requires that cards with equal UIDs stay separate items.
    for (int i = 0; i < 10000; ++i) {
        text += kContact;
    }
    for (auto _ : state) {
        ReadResult r = ReadItems(text, ItemFormat::VCard30);
        if (r.items.size() != 10000) {
            state.SkipWithError("not every contact was read");
        }
        benchmark::DoNotOptimize(r.items.data());
    }
    // Each iteration reads 10,000 contacts, so the rate is contacts and not files per second.
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Read10000Contacts)->Unit(benchmark::kMillisecond);

}  // namespace
