/*
 * Tests how the proxy reads its configuration value, opens the capability document and answers
 * XPath queries. The fixture provides the files, a test may change them, and only then does
 * Initialize run, since queries need an initialized proxy. Failures arrive as a CWdxException with
 * a list of records, the cause first.
 */
#include "infra/CapabilityManagerProxy.h"

#include <gtest/gtest.h>

#include "infra/WdxException.h"
#include "support/CapabilityDocumentFixture.h"

namespace halyard {
namespace {

// The trailing blank and the line break are part of the value and go into the path predicate
// unchanged. Trimming them would select a different application.
TEST_F(CapabilityManagerTest, InitializeReadsTheUntrimmedCustomValue) {
    CCapabilityManagerProxy proxy;
    proxy.Initialize();
    EXPECT_EQ(proxy.GetCustomValue(), u"PELLWORTH-1 \n");
    EXPECT_EQ(proxy.GetBaseApplicationPath(),
              u"//applications/application[@name=\"Pellworth\"][@custom=\"PELLWORTH-1 \n\"]");
}

// A value that is too long is shortened without an error: of 300 bytes, 255 remain.
TEST_F(CapabilityManagerTest, CustomValueIsCutAt255Bytes) {
    WriteConfig(std::string(300, 'x'));
    CCapabilityManagerProxy proxy;
    proxy.Initialize();
    EXPECT_EQ(proxy.GetCustomValue(), Text(255, u'x'));
}

TEST_F(CapabilityManagerTest, InitializeFailuresRaiseWithTheInitializeRecordLast) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char16_t* firstMessage;
    };
    const Case cases[] = {
        {"missing cfg", [&] { fs::remove(m_dir / "Quellmoor.cfg"); },
         u"Failed to open Pellworth.cfg"},
        {"empty cfg", [&] { WriteConfig(""); }, u"Empty .cfg file"},
        {"no document", [&] { fs::remove(m_document); }, u"Failed to created CapMan"},
        {"broken document", [&] { std::ofstream(m_document) << "<capabilities><devices>"; },
         u"Failed to created CapMan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once. It runs again for each case because the case
        // before has removed or overwritten a file, and it has to come before arrange, which would
        // otherwise be undone.
        SetUp();
        c.arrange();
        CCapabilityManagerProxy proxy;
        try {
            proxy.Initialize();
            ADD_FAILURE() << "Initialize did not raise";
        } catch (const CWdxException& e) {
            // Fatal, because the lines below index both records.
            ASSERT_EQ(e.GetErrors().size(), 2u);
            EXPECT_EQ(e.GetErrors()[0].message, c.firstMessage);
            EXPECT_EQ(e.GetErrors()[0].sourceFile, u"CapabilityManagerProxy");
            EXPECT_EQ(e.GetErrors()[1].message, u"Failed to initialize");
            EXPECT_EQ(e.GetErrors()[1].function, u"CCapabilityManagerProxy::Initialize");
        }
        // The proxy holds no component afterwards.
        EXPECT_THROW(proxy.GetCapabilityValue(u"//devices"), CWdxException);
    }
}

TEST_F(CapabilityManagerTest, QueriesBindVariablesAndReportMisses) {
    CCapabilityManagerProxy proxy;
    proxy.Initialize();
    EXPECT_EQ(
        proxy.GetCapabilityValue(u"//devices/device[@uid=$uid]/@uid", {{"uid", u"nokia-6630"}}),
        u"nokia-6630");
    // A numeric XPath result comes back as text.
    EXPECT_EQ(proxy.GetCapabilityValue(u"count(//device)"), u"2");
    // A query without a match raises instead of returning an empty value. The message quotes the
    // path with $uid in place, not the bound value.
    try {
        proxy.GetCapabilityValue(u"//devices/device[@uid=$uid]", {{"uid", u"absent"}});
        ADD_FAILURE() << "a miss did not raise";
    } catch (const CWdxException& e) {
        EXPECT_EQ(e.GetErrors()[0].code, CAPMAN_NOT_FOUND);
        EXPECT_EQ(e.GetErrors()[0].message,
                  u"Failed to get Capability value for Id = '*, XPath = "
                  u"'//devices/device[@uid=$uid]'. CapMan return code 1");
    }
    // An unbound variable or a syntax error is an invalid query, not a crash.
    EXPECT_THROW(proxy.GetCapabilityValue(u"//device[@uid=$other]"), CWdxException);
    EXPECT_THROW(proxy.GetCapabilityValue(u"//device[@uid="), CWdxException);
}

}  // namespace
}  // namespace halyard
