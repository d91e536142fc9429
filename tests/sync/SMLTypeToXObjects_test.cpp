/*
 * Checks both directions of the mapping between the type numbers 101 to 105 and the object types.
 * A list built from the settings and a number yields the enabled object types and their text, and
 * SmlTypeFromObjectType leads from an object type back to a number. Both tests walk a table and
 * put the input into the trace, so that a failure names its row.
 */
#include "sync/SMLTypeToXObjects.h"

#include <gtest/gtest.h>

#include "session/SyncSettings.h"
#include "support/TestDatabase.h"
#include "toolbox/XObject.h"

namespace halyard {
namespace {

TEST(SMLTypeToXObjects, TypesFollowTheDatabaseTypeAndTheSettings) {
    struct Case {
        int32_t smlType;
        std::vector<Text> enabled;
        std::vector<int32_t> types;
        std::string text;
    };
    // A setting that belongs to another number adds nothing: 103 with SyncNotes and SyncContacts
    // on still yields XNOTE alone.
    const Case cases[] = {
        {101, {u"SyncContacts"}, {XCARD}, "XCARD"},
        {101, {}, {}, ""},
        {102, {u"SyncTodo", u"SyncCalendar"}, {XTODO, XEVENT}, "XTODO and XEVENT"},
        {102, {u"SyncCalendar"}, {XEVENT}, "XEVENT"},
        {103, {u"SyncNotes", u"SyncContacts"}, {XNOTE}, "XNOTE"},
        // The engine does not send mail: as if "SyncMail" were off.
        {104, {u"SyncMail"}, {}, ""},
        {105, {u"SyncContacts", u"SyncTodo", u"SyncCalendar", u"SyncNotes", u"SyncMail"}, {}, ""},
    };
    testing::TestDatabase db;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.smlType);
        CSyncSettings settings;
        for (const Text& key : c.enabled) {
            settings.SetBoolValue(key, true);
        }
        const CSMLTypeToXObjects list(settings, c.smlType);
        EXPECT_EQ(c.types, list.GetTypes());
        EXPECT_EQ(c.text, list.GetText());
        EXPECT_EQ(c.smlType, list.GetSmlType());
    }
}

TEST(SMLTypeToXObjects, SmlTypeFromObjectType) {
    // The numbers 101, 103 and 104 come back as they are, while 105, 32 and 0 fall back to 100.
    // XTODO and XEVENT share 102, so the way back from 102 is not unique.
    const std::pair<int32_t, int32_t> cases[] = {
        {XCARD, 101}, {XTODO, 102}, {XEVENT, 102}, {XNOTE, 103}, {XMAIL, 104}, {101, 101},
        {103, 103},   {104, 104},   {100, 100},    {105, 100},   {32, 100},    {0, 100},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(out, SmlTypeFromObjectType(in));
    }
}

}  // namespace
}  // namespace halyard
