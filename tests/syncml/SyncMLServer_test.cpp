// halyard-syncml against messages that no proper client sends: every one gets the HTTP or
// SyncML status it deserves, nothing of a refused login reaches the engine, and the server goes
// on serving (a flood of connections and sessions included).
#include <chrono>
#include <thread>

#include "syncml/HttpRequest.h"
#include "syncml/SmlAuth.h"
#include "syncml/SmlMessage.h"
#include "syncml/SmlTree.h"
#include "syncml/SyncEvolutionHarness.h"

namespace halyard::testing {
namespace {

using syncml::Decode;
using syncml::Encoding;
using syncml::SmlElement;

// Plain concatenation without escaping, so the arguments must already be valid XML text.
// headerExtra lands inside SyncHdr, where credentials and Meta go; body lands before a Final that
// is always added, so a caller with an unfinished package has to cut it out again.
std::string Message(const std::string& device, const std::string& session, int msgId,
                    const std::string& headerExtra, const std::string& body,
                    const std::string& target = "http://127.0.0.1/sync") {
    return "<SyncML xmlns='SYNCML:SYNCML1.2'><SyncHdr><VerDTD>1.2</VerDTD><VerProto>SyncML/1.2"
           "</VerProto><SessionID>" +
           session + "</SessionID><MsgID>" + std::to_string(msgId) + "</MsgID><Target><LocURI>" +
           target + "</LocURI></Target><Source><LocURI>" + device + "</LocURI></Source>" +
           headerExtra + "</SyncHdr><SyncBody>" + body + "<Final/></SyncBody></SyncML>";
}

std::string BasicCred(const std::string& user, const std::string& password) {
    return "<Cred><Meta><Type xmlns='syncml:metinf'>syncml:auth-basic</Type><Format "
           "xmlns='syncml:metinf'>b64</Format></Meta><Data>" +
           syncml::Base64Encode(user + ":" + password) + "</Data></Cred>";
}

// The status codes of an answer by command ("SyncHdr", "Alert", ...), in order.
std::multimap<std::string, std::string> Statuses(const std::string& body) {
    // A multimap, because one answer can hold several statuses for the same command, as for the
    // three Alerts of the open session below.
    std::multimap<std::string, std::string> out;
    SmlElement root;
    std::string error;
    // An answer that does not decode gives an empty map, as does one without a SyncBody, so find
    // has an entry to point at only when the server really sent that status.
    if (!Decode(Encoding::Xml, body, &root, &error)) {
        return out;
    }
    if (const SmlElement* b = root.Child("SyncBody")) {
        for (const SmlElement& c : b->children) {
            if (c.name == "Status") {
                out.emplace(c.TextAt("Cmd"), c.TextAt("Data"));
            }
        }
    }
    return out;
}

// The address the server wants the rest of the session sent to, or an empty string when the answer
// does not decode.
std::string RespUri(const std::string& body) {
    SmlElement root;
    std::string error;
    return Decode(Encoding::Xml, body, &root, &error) ? root.TextAt("SyncHdr/RespURI")
                                                      : std::string();
}

// Starts the server with small limits that the tests exceed on purpose: a body of over 200000
// bytes against 65536 per message, and an object announced as 200000000 bytes against 100000.
class SyncMLServerTest : public SyncEvolutionTest {
protected:
    void SetUp() override {
        SyncEvolutionTest::SetUp();
        StartServer({"--max-msg-size", "65536", "--max-obj-size", "100000"});
        // Takes the digits after the last colon; stoi stops at the first character that is no
        // digit, so a path after the port does no harm.
        m_port = std::stoi(m_url.substr(m_url.rfind(':') + 1));
    }
    int m_port = 0;
};

TEST_F(SyncMLServerTest, RequestsThatAreNoSyncMLMessagesGetTheirHttpStatus) {
    // Well formed but without credentials. Where a case sends it unchanged, the head alone earns
    // the error status; sent properly it still gets a SyncML answer, which the check after the
    // loop relies on.
    const std::string good = Message(kPhoneId, "1", 1, "", "");
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        int status;
    } cases[] = {
        {"not XML", "POST /sync HTTP/1.1\r\nContent-Type: application/vnd.syncml+xml", "hello",
         400},
        {"truncated", "POST /sync HTTP/1.1\r\nContent-Type: application/vnd.syncml+xml",
         good.substr(0, good.size() / 2), 400},
        {"entity declaration", "POST /sync HTTP/1.1\r\nContent-Type: application/vnd.syncml+xml",
         "<!DOCTYPE SyncML [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><SyncML>&x;</SyncML>", 400},
        {"WBXML garbage", "POST /sync HTTP/1.1\r\nContent-Type: application/vnd.syncml+wbxml",
         std::string("\x02\xa4\x01\x6a\x00\x6d\xff\xff\xff", 9), 400},
        {"XML sent as WBXML", "POST /sync HTTP/1.1\r\nContent-Type: application/vnd.syncml+wbxml",
         good, 400},
        {"other content type", "POST /sync HTTP/1.1\r\nContent-Type: text/plain", good, 415},
        {"GET", "GET /sync HTTP/1.1", "", 405},
        {"other path", "POST /other HTTP/1.1\r\nContent-Type: application/vnd.syncml+xml", good,
         404},
        {"larger than the maximum message",
         "POST /sync HTTP/1.1\r\nContent-Type: application/vnd.syncml+xml",
         good + std::string(200000, ' '), 413},
        {"no length",
         "POST /sync HTTP/1.1\r\nContent-Type: application/vnd.syncml+xml\r\n"
         "Transfer-Encoding: chunked",
         "5\r\nhello\r\n0\r\n\r\n", 411},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SendHttp(m_port, c.head, c.body).status, c.status);
    }
    // Still serving.
    EXPECT_EQ(Statuses(PostSyncML(m_port, good).body).count("SyncHdr"), 1u);
}

TEST_F(SyncMLServerTest, HeaderFaultsAndLoginsGetTheirSyncMLStatusAndReachNoEngine) {
    // Each message has its own session id, so no case continues another's session. The last two
    // carry the right login and MsgID 2, so their 404 comes from a session that was never begun
    // and not from the credentials.
    struct Case {
        const char* name;
        std::string message;
        std::string status;
    } cases[] = {
        {"no credentials", Message(kPhoneId, "1", 1, "", ""), "407"},
        {"wrong password", Message(kPhoneId, "2", 1, BasicCred("ann", "guess"), ""), "401"},
        {"wrong user", Message(kPhoneId, "3", 1, BasicCred("bob", "secret"), ""), "401"},
        {"unknown device", Message("no-such-phone", "4", 1, BasicCred("ann", "secret"), ""), "401"},
        {"DTD 1.0",
         "<SyncML><SyncHdr><VerDTD>1.0</VerDTD><VerProto>SyncML/1.0</VerProto><SessionID>5"
         "</SessionID><MsgID>1</MsgID><Target><LocURI>x</LocURI></Target><Source><LocURI>d"
         "</LocURI></Source></SyncHdr><SyncBody/></SyncML>",
         "505"},
        {"a session that is not open", Message(kPhoneId, "77", 2, BasicCred("ann", "secret"), ""),
         "404"},
        {"a session token that is not open",
         Message(kPhoneId, "78", 2, BasicCred("ann", "secret"), "",
                 "http://127.0.0.1/sync?s=forged"),
         "404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer a = PostSyncML(m_port, c.message);
        // A SyncML refusal travels in the body: the HTTP exchange succeeds, and the code stands in
        // the Status for SyncHdr.
        EXPECT_EQ(a.status, 200);
        const auto statuses = Statuses(a.body);
        ASSERT_EQ(statuses.count("SyncHdr"), 1u) << a.body;
        EXPECT_EQ(statuses.find("SyncHdr")->second, c.status) << a.body;
        if (c.status == "401" || c.status == "407") {
            // The challenge names the login the server wants and a fresh nonce.
            EXPECT_NE(a.body.find("syncml:auth-md5"), std::string::npos) << a.body;
            EXPECT_NE(a.body.find("NextNonce"), std::string::npos) << a.body;
        }
    }
    // Nothing of it reached the engine: no session was ever opened for the phone.
    EXPECT_EQ(MappingRows(), 0);
    // A session could open without storing any pairs, so the absence of mapping rows is not
    // enough; the phone's anchors must not list contacts either.
    EXPECT_EQ(Ctl(std::string("anchors ") + kPhoneId).out.find("XCARD"), std::string::npos);
}

// Runs one session through messages 1, 2, 5 and 6: the first logs in and opens it, the second
// sends an object that is too large, the gap before 5 ends it, and 6 finds it gone.
TEST_F(SyncMLServerTest, AnOpenSessionAnswersUnknownCommandsAndEndsOnAMessageOutOfOrder) {
    ChildProcess pim = StartPim();
    const std::string alerts =
        "<Alert><CmdID>1</CmdID><Data>200</Data><Item><Target><LocURI>contacts</LocURI></Target>"
        "<Source><LocURI>./contacts</LocURI></Source><Meta><Anchor xmlns='syncml:metinf'><Next>1"
        "</Next></Anchor></Meta></Item></Alert>"
        "<Alert><CmdID>2</CmdID><Data>200</Data><Item><Target><LocURI>no-such-db</LocURI>"
        "</Target><Source><LocURI>./x</LocURI></Source></Item></Alert>"
        "<Alert><CmdID>3</CmdID><Data>203</Data><Item><Target><LocURI>calendar</LocURI>"
        "</Target><Source><LocURI>./cal</LocURI></Source></Item></Alert>"
        "<Exec><CmdID>4</CmdID><Item><Target><LocURI>./bin</LocURI></Target></Item></Exec>"
        "<Frobnicate><CmdID>5</CmdID></Frobnicate>";
    // The client's limits of 99999999999999999 do not fit in 32 bits; the server must still accept
    // the login and answer each command.
    const HttpAnswer first = PostSyncML(
        m_port, Message(kPhoneId, "9", 1,
                        BasicCred("ann", "secret") +
                            "<Meta><MaxMsgSize xmlns='syncml:metinf'>99999999999999999</MaxMsgSize>"
                            "<MaxObjSize xmlns='syncml:metinf'>99999999999999999</MaxObjSize>"
                            "</Meta>",
                        alerts));
    ASSERT_EQ(first.status, 200);
    std::multimap<std::string, std::string> s = Statuses(first.body);
    // 212 accepts the login for the whole session, which is why the later messages carry no
    // credentials.
    EXPECT_EQ(s.find("SyncHdr")->second, "212") << first.body;
    // The Alert statuses are compared as a whole, so their order is free but a missing or
    // additional one fails.
    std::multiset<std::string> alertCodes, others;
    for (const auto& [cmd, code] : s) {
        (cmd == "Alert" ? alertCodes : others).insert(cmd + " " + code);
    }
    // contacts served (the engine asks for a slow sync), an unknown database, a one-way sync
    // from the client that the engine cannot serve.
    EXPECT_EQ(alertCodes, (std::multiset<std::string>{"Alert 508", "Alert 404", "Alert 406"}));
    EXPECT_EQ(others.count("Exec 406"), 1u);
    EXPECT_EQ(others.count("Frobnicate 406"), 1u);

    // A large object announced beyond the server's maximum object size, then a message that
    // skips a number: the session ends.
    const std::string resp = RespUri(first.body);
    ASSERT_FALSE(resp.empty());
    // The first chunk is only a few bytes and MoreData promises the rest, so the refusal has to
    // come from the declared Size of 200000000 and not from the amount received.
    const std::string big =
        "<Sync><CmdID>1</CmdID><Target><LocURI>contacts</LocURI></Target><Source><LocURI>"
        "./contacts</LocURI></Source><Add><CmdID>2</CmdID><Meta><Type xmlns='syncml:metinf'>"
        "text/vcard</Type></Meta><Item><Source><LocURI>1</LocURI></Source><Meta><Size "
        "xmlns='syncml:metinf'>200000000</Size></Meta><Data>BEGIN:VCARD</Data><MoreData/>"
        "</Item></Add></Sync>";
    std::string second = Message(kPhoneId, "9", 2, "", big, resp);
    // The object is incomplete, so the package must stay open too. 8 is the length of the Final
    // element that Message added.
    second.replace(second.find("<Final/>"), 8, "");
    // The session's address is used twice, as Target in the message and as path of the request;
    // substr keeps everything from /sync on, a query included, and drops scheme, host and port.
    const HttpAnswer chunk =
        PostSyncML(m_port, second, "application/vnd.syncml+xml", resp.substr(resp.find("/sync")));
    s = Statuses(chunk.body);
    ASSERT_EQ(s.count("Add"), 1u) << chunk.body;
    EXPECT_EQ(s.find("Add")->second, "416");
    // The last message was 2, so 3 is due; 5 is answered with 400 and closes the session.
    const HttpAnswer skipped =
        PostSyncML(m_port, Message(kPhoneId, "9", 5, "", "", resp), "application/vnd.syncml+xml",
                   resp.substr(resp.find("/sync")));
    EXPECT_EQ(Statuses(skipped.body).find("SyncHdr")->second, "400");
    // 6 would follow on 5, so the 404 shows that the session is gone, not that the number is
    // wrong.
    const HttpAnswer after =
        PostSyncML(m_port, Message(kPhoneId, "9", 6, "", "", resp), "application/vnd.syncml+xml",
                   resp.substr(resp.find("/sync")));
    EXPECT_EQ(Statuses(after.body).find("SyncHdr")->second, "404");
    pim.Terminate();
    // The aborted session wrote no anchors.
    EXPECT_EQ(MappingRows(), 0);
}

TEST_F(SyncMLServerTest, AFloodOfConnectionsAndSessionsLeavesTheServerServing) {
    // Connections that never send anything, and new sessions of devices without an account.
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = ConnectLocal(m_port);
        if (fd >= 0) {
            idle.push_back(fd);
        }
    }
    std::vector<std::thread> senders;
    std::atomic<int> answered{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // shared by reference, which holds because the threads are joined before it goes out of
        // scope.
        senders.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const std::string device = "flood-" + std::to_string(t) + "-" + std::to_string(i);
                const HttpAnswer a =
                    PostSyncML(m_port, Message(device, "1", 1, BasicCred("ann", "secret"), ""));
                // A login refused for an unknown device still comes with HTTP 200, so this counts
                // answers, not accepted logins.
                if (a.status == 200) {
                    ++answered;
                }
            }
        });
    }
    for (std::thread& t : senders) {
        t.join();
    }
    // 8 threads with 40 devices each make 320, and none may go unanswered while the idle
    // connections, closed only afterwards, are still open.
    EXPECT_EQ(answered.load(), 320);
    for (int fd : idle) {
        close(fd);
    }
    // A real client still synchronises.
    WriteContact("1", PhoneCard("Carol", "White", "+44 7700 900301"));
    ConfigurePhone();
    const SyncOutcome outcome = Sync();
    EXPECT_TRUE(outcome.Ok()) << outcome.output;
    EXPECT_EQ(PimContacts().size(), 1u);
}

}  // namespace
}  // namespace halyard::testing
