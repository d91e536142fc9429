// The SyncML protocol layer: decoding untrusted messages in both encodings, the typed view of a
// real client's first message, device information, credentials.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "syncml/DevInf.h"
#include "syncml/SmlAuth.h"
#include "syncml/SmlMessage.h"
#include "syncml/SmlTree.h"

namespace halyard::syncml {
namespace {

// Takes messages through the layers in order: bytes go through Decode into an SmlElement tree, the
// tree through ParseMessage into a typed SmlMessage, and the assertions look at what each layer
// accepts or refuses. Input is either a captured file, loaded by ReadData, or the kMinimal
// template with a body put in by Minimal. The round-trip tests also go back from a tree to bytes
// with Encode and compare what returns. The credential test needs no message and calls
// CheckCredentials directly. The tests share no changing state, since each builds its own tree and
// error string.
std::string ReadData(const std::string& name) {
    // Without the variable the path is relative to the working directory, so the tests then have
    // to run from the source root.
    const char* src = std::getenv("HALYARD_SOURCE_DIR");
    std::ifstream in(std::string(src ? src : ".") + "/tests/syncml/data/" + name, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened gives an empty string here and no error of its own.
    out << in.rdbuf();
    return out.str();
}

// The header tests cut exact pieces out of this text, so a change of its spelling has to be made
// in their tables too. The %s is a plain marker for Minimal, not a printf format.
const char kMinimal[] =
    "<SyncML xmlns='SYNCML:SYNCML1.2'><SyncHdr><VerDTD>1.2</VerDTD><VerProto>SyncML/1.2</VerProto>"
    "<SessionID>7</SessionID><MsgID>1</MsgID><Target><LocURI>http://h/sync</LocURI></Target>"
    "<Source><LocURI>dev-1</LocURI></Source></SyncHdr><SyncBody>%s<Final/></SyncBody></SyncML>";

std::string Minimal(const std::string& body) {
    std::string s = kMinimal;
    // Only the two characters of the marker are replaced, and the body goes in unescaped, so it
    // must be well-formed markup itself; an empty body leaves just Final in SyncBody.
    return s.replace(s.find("%s"), 2, body);
}

TEST(SmlTreeTest, RefusesWhatIsNotASafeSyncMLDocument) {
    const std::string inOpaque = ReadData("nested_bad_entity.wbxml");
    // An empty string would be refused as well, and the row would pass without testing anything,
    // so the file has to be there with its contents.
    ASSERT_GT(inOpaque.size(), 1000u);
    // Well-formed on purpose: 80 elements inside the root, each one closed, so that the depth
    // alone can be the reason for the refusal.
    std::string nested = "<SyncML>";
    for (int i = 0; i < 80; ++i)
        nested += "<a>";
    for (int i = 0; i < 80; ++i)
        nested += "</a>";
    nested += "</SyncML>";
    // The large row holds 9 MiB of plain text in a valid root, so only its size can count against
    // it. The entity row states its length of 24 because its fifth byte is zero: a string made
    // from the bare literal would end after four bytes.
    struct Case {
        const char* name;
        Encoding encoding;
        std::string bytes;
    } cases[] = {
        {"empty", Encoding::Xml, ""},
        {"not XML", Encoding::Xml, "hello"},
        {"unterminated", Encoding::Xml, "<SyncML><SyncHdr>"},
        {"other root", Encoding::Xml, "<html/>"},
        {"entity declaration", Encoding::Xml,
         "<!DOCTYPE SyncML [<!ENTITY a 'aaaa'>]><SyncML>&a;</SyncML>"},
        {"external entity", Encoding::Xml,
         "<!DOCTYPE SyncML [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><SyncML>&x;</SyncML>"},
        {"too deep", Encoding::Xml, nested},
        {"too large", Encoding::Xml, "<SyncML>" + std::string(9u << 20, 'x') + "</SyncML>"},
        {"WBXML garbage", Encoding::Wbxml, "\x02\xa4\x01\x6a\xff\xff\xff\xff\x01"},
        // An ENTITY of code 2^31 or more: libwbxml2 would abort the process on it.
        {"WBXML entity that is no character", Encoding::Wbxml,
         std::string("\x02\xa4\x01\x6a\x00\x6d\x6c\x71\x02\xcf\xd1\xcd\xf5\x4d\x61\x70"
                     "\x79\x52\x45\x46\x00\x01\x01\x01",
                     24)},
        // The same inside opaque data, which libwbxml2 parses as WBXML of its own.
        {"WBXML entity that is no character, in opaque data", Encoding::Wbxml, inOpaque},
        {"XML sent as WBXML", Encoding::Wbxml, Minimal("")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name is a marker: a Decode that fails must leave the caller's tree as it was, and
        // line by line the rows check that it still reads "untouched".
        SmlElement root("untouched");
        std::string error;
        EXPECT_FALSE(Decode(c.encoding, c.bytes, &root, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(root.name, "untouched");
    }
}

TEST(SmlTreeTest, EveryTruncatedPrefixOfARealMessageIsRefusedOrRead) {
    for (const auto& [file, encoding] :
         {std::pair{"client_init.xml", Encoding::Xml}, {"client_init.wbxml", Encoding::Wbxml}}) {
        const std::string bytes = ReadData(file);
        ASSERT_GT(bytes.size(), 1000u) << file;
        size_t read = 0;
        // Begins with the empty input and stops before the full length, so each prefix lacks at
        // least one byte. A file of 1001 bytes would give 143 prefixes, of 0, 7, 14 and so on up
        // to 994 bytes.
        for (size_t n = 0; n < bytes.size(); n += 7) {
            SmlElement root;
            std::string error;
            // Successes are counted instead of asserted one by one, so a regression gives one
            // failure for each file and not hundreds.
            if (Decode(encoding, bytes.substr(0, n), &root, &error)) {
                ++read;
            }
        }
        EXPECT_EQ(read, 0u) << file;  // only the whole message is a document
    }
}

TEST(SmlTreeTest, XmlAndWbxmlOfTheSameMessageGiveTheSameTreeAndEncodeBack) {
    SmlElement fromXml, fromWbxml;
    std::string error;
    ASSERT_TRUE(Decode(Encoding::Xml, ReadData("client_init.xml"), &fromXml, &error)) << error;
    ASSERT_TRUE(Decode(Encoding::Wbxml, ReadData("client_init.wbxml"), &fromWbxml, &error))
        << error;
    // The captures come from two sessions: the session id, server address and anchor differ.
    for (const char* path :
         {"SyncHdr/SessionID", "SyncHdr/Target/LocURI", "SyncBody/Alert/Item/Meta/Anchor/Next"}) {
        // Both pointers are checked before the copy below, which writes through one of them.
        ASSERT_NE(fromXml.At(path), nullptr) << path;
        ASSERT_NE(fromWbxml.At(path), nullptr) << path;
        // Takes over the XML capture's value, so that these three fields cannot make the trees
        // differ. The cast is allowed because fromWbxml itself is not const.
        const_cast<SmlElement*>(fromWbxml.At(path))->text = fromXml.TextAt(path);
    }
    // The tree of the XML capture goes out and back in each encoding and is then compared with the
    // tree of the WBXML capture. That covers both decoders and both encoders.
    for (Encoding encoding : {Encoding::Xml, Encoding::Wbxml}) {
        std::string bytes;
        ASSERT_TRUE(Encode(encoding, fromXml, "1.2", &bytes, &error)) << error;
        SmlElement again;
        ASSERT_TRUE(Decode(encoding, bytes, &again, &error)) << error;
        std::string a, b;
        // Both trees are written as XML so that comparing two strings stands in for comparing the
        // trees.
        Encode(Encoding::Xml, again, "1.2", &a, &error);
        Encode(Encoding::Xml, fromWbxml, "1.2", &b, &error);
        // EXPECT_EQ would print both whole messages on a failure; this form prints only the short
        // text.
        EXPECT_TRUE(a == b) << "the trees differ";
    }
}

TEST(SmlMessageTest, ReadsTheHeaderCommandsAndDeviceInformationOfARealClient) {
    SmlElement root;
    std::string error;
    ASSERT_TRUE(Decode(Encoding::Xml, ReadData("client_init.xml"), &root, &error));
    SmlMessage m;
    const ParseResult r = ParseMessage(root, &m);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(m.header.verDTD, "1.2");
    EXPECT_EQ(m.header.msgId, "1");
    EXPECT_EQ(m.header.sourceUri, "sc-ann-1");
    EXPECT_EQ(m.header.sourceName, "ann");
    EXPECT_EQ(m.header.cred.type, "syncml:auth-md5");
    EXPECT_EQ(m.header.meta.maxMsgSize, "150000");
    EXPECT_TRUE(m.final);
    // Stops the test here if commands are missing, since the next lines index into the list.
    ASSERT_GE(m.commands.size(), 3u);
    EXPECT_EQ(m.commands[0].name, "Put");
    ASSERT_EQ(m.commands[0].items.size(), 1u);
    const SmlItem& put = m.commands[0].items[0];
    EXPECT_EQ(put.sourceUri, "./devinf12");
    // Device information arrives as elements inside the item's data, so it is read from a tree and
    // not from text.
    ASSERT_NE(put.dataTree, nullptr);
    DevInfo info;
    ASSERT_TRUE(ParseDevInf(*put.dataTree->Child("DevInf"), &info, &error));
    EXPECT_EQ(info.devId, "sc-ann-1");
    EXPECT_TRUE(info.supportLargeObjs);
    const DataStoreInfo* contacts = info.FindStore("contacts");
    ASSERT_NE(contacts, nullptr);
    EXPECT_EQ(contacts->rxPref.type, "text/vcard");
    EXPECT_EQ(contacts->rxPref.version, "3.0");
    ASSERT_FALSE(contacts->ctCaps.empty());
    // The check inside the loop passes when there is no TEL at all; the flag turns a missing
    // property into a failure.
    bool sawTel = false;
    for (const CtCapProperty& p : contacts->ctCaps[0].properties) {
        if (p.name == "TEL") {
            sawTel = true;
            EXPECT_NE(std::find(p.typeValues.begin(), p.typeValues.end(), "CELL"),
                      p.typeValues.end());
        }
        if (p.name == "N") {
            EXPECT_EQ(p.maxOccur, 1);
        }
    }
    EXPECT_TRUE(sawTel);
    bool sawAlert = false;
    for (const SmlCommand& c : m.commands) {
        if (c.name == "Alert") {
            sawAlert = true;
            EXPECT_EQ(c.data, "201");
            ASSERT_EQ(c.items.size(), 1u);
            EXPECT_EQ(c.items[0].targetUri, "contacts");
            EXPECT_EQ(c.items[0].sourceUri, "./contacts");
            EXPECT_FALSE(c.items[0].meta.next.empty());
        }
    }
    EXPECT_TRUE(sawAlert);
}

TEST(SmlMessageTest, HeaderFaultsGetTheirStatus) {
    // Each row alters one piece of a valid message, so the status can come only from that piece.
    // The MsgID of eleven characters consists of digits, which sets it apart from the row with x1.
    struct Case {
        const char* name;
        std::string from, to;
        int status;
    } cases[] = {
        {"DTD 1.0", "<VerDTD>1.2</VerDTD>", "<VerDTD>1.0</VerDTD>", 505},
        {"protocol", "SyncML/1.2</VerProto>", "SyncML/2.0</VerProto>", 513},
        {"no session", "<SessionID>7</SessionID>", "", 400},
        {"MsgID not a number", "<MsgID>1</MsgID>", "<MsgID>x1</MsgID>", 400},
        {"MsgID too long", "<MsgID>1</MsgID>", "<MsgID>12345678901</MsgID>", 400},
        {"no source", "<Source><LocURI>dev-1</LocURI></Source>", "", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string xml = Minimal("");
        // The text in `from` must occur in kMinimal letter for letter: otherwise find returns npos
        // and replace throws std::out_of_range.
        xml.replace(xml.find(c.from), c.from.size(), c.to);
        SmlElement root;
        std::string error;
        // The altered message is still a good document, so the refusal has to come from
        // ParseMessage.
        ASSERT_TRUE(Decode(Encoding::Xml, xml, &root, &error)) << error;
        SmlMessage m;
        const ParseResult r = ParseMessage(root, &m);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.headerStatus, c.status);
    }
}

TEST(SmlMessageTest, CommandsWithoutANumericCmdIdAreRefused) {
    // The bodies cover a missing, a non-numeric and an empty CmdID. The last sits in an Add whose
    // enclosing Sync has a valid one, so the check must reach nested commands.
    for (const char* body : {"<Alert><Data>200</Data></Alert>", "<Alert><CmdID>a</CmdID></Alert>",
                             "<Sync><CmdID>1</CmdID><Add><CmdID></CmdID></Add></Sync>"}) {
        SCOPED_TRACE(body);
        SmlElement root;
        std::string error;
        ASSERT_TRUE(Decode(Encoding::Xml, Minimal(body), &root, &error));
        SmlMessage m;
        EXPECT_FALSE(ParseMessage(root, &m).ok);
    }
}

TEST(SmlMessageTest, UnknownCommandsAreKeptByName) {
    SmlElement root;
    std::string error;
    ASSERT_TRUE(Decode(Encoding::Xml,
                       Minimal("<Exec><CmdID>1</CmdID></Exec><Frobnicate><CmdID>2</CmdID>"
                               "</Frobnicate>"),
                       &root, &error));
    SmlMessage m;
    // A command with a name the protocol does not know leaves the message readable, and both
    // commands stay in the order in which they were sent.
    ASSERT_TRUE(ParseMessage(root, &m).ok);
    ASSERT_EQ(m.commands.size(), 2u);
    EXPECT_EQ(m.commands[0].name, "Exec");
    EXPECT_EQ(m.commands[1].name, "Frobnicate");
}

TEST(SmlAuthTest, BasicAndMd5CredentialsAgainstTheAccount) {
    const std::string nonce = "Zm9vYmFy";
    const SmlCred basic{"syncml:auth-basic", "b64", Base64Encode("ann:secret")};
    // The credential is made with Md5Digest, the function under test, so a mistake in it could
    // cancel out in the rows below. The fixed digest after the loop guards against that.
    const SmlCred md5{"syncml:auth-md5", "b64", Md5Digest("ann", "secret", nonce)};
    // A right password is not enough in two rows: a basic login fails where md5 is the accepted
    // type, and an account with an empty stored password refuses even the matching "ann:".
    struct Case {
        const char* name;
        SmlCred cred;
        AuthType accepted;
        std::string user, password, nonce;
        bool ok;
    } cases[] = {
        {"basic", basic, AuthType::Basic, "ann", "secret", "", true},
        {"basic, wrong password", basic, AuthType::Basic, "ann", "Secret", "", false},
        {"basic, wrong user", basic, AuthType::Basic, "bob", "secret", "", false},
        {"basic not accepted where md5 is", basic, AuthType::Md5, "ann", "secret", nonce, false},
        {"md5", md5, AuthType::Md5, "ann", "secret", nonce, true},
        {"md5, other nonce", md5, AuthType::Md5, "ann", "secret", "other", false},
        {"md5, wrong password", md5, AuthType::Md5, "ann", "secret2", nonce, false},
        {"empty stored password",
         {"syncml:auth-basic", "b64", Base64Encode("ann:")},
         AuthType::Basic,
         "ann",
         "",
         "",
         false},
        {"not base64", {"syncml:auth-basic", "b64", "%%%"}, AuthType::Basic, "ann", "x", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckCredentials(c.cred, c.accepted, c.user, c.password, c.nonce), c.ok);
    }
    // A known digest: b64(md5(b64(md5("Bruce2:OhBehave")) + ":" + "Nonce")).
    EXPECT_EQ(Md5Digest("Bruce2", "OhBehave", "Nonce"), "Zz6EivR3yeaaENcRN6lpAQ==");
    const std::string a = NewNonce(), b = NewNonce();
    EXPECT_EQ(a.size(), 16u);
    // Two nonces made one after the other must differ, or a digest made for one would also fit the
    // other.
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace halyard::syncml

namespace halyard::syncml {
namespace {

TEST(SmlTreeTest, ItemDataSurvivesBothEncodingsByteForByte) {
    // Text that encoders tend to alter: an XML parser turns a bare CRLF into LF, ]]> would end a
    // CDATA section, and spaces at the ends are easily trimmed. The others bring in markup
    // characters, multi-byte UTF-8 and length.
    const std::string data[] = {
        "BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:two  spaces \r\n\tfolded\r\nEND:VCARD\r\n",
        "  leading and trailing  ",
        "<tag> & \"quotes\" 'apostrophes' ]]> \xc3\xa9\xe2\x82\xac",
        std::string(5000, 'p') + "\r\n",
    };
    for (const std::string& d : data) {
        // Keeps the 5000-character sample from filling the failure output.
        SCOPED_TRACE(d.substr(0, 40));
        SmlElement root("SyncML");
        SmlElement& hdr = root.Add("SyncHdr");
        hdr.Add("VerDTD", "1.2");
        hdr.Add("VerProto", "SyncML/1.2");
        hdr.Add("SessionID", "1");
        hdr.Add("MsgID", "1");
        hdr.Add("Target").Add("LocURI", "dev");
        hdr.Add("Source").Add("LocURI", "srv");
        // Add returns the new child, so the chain goes down a level with each call and `add` is
        // the innermost command, not the Sync.
        SmlElement& add = root.Add("SyncBody").Add("Sync").Add("Add");
        add.Add("CmdID", "2");
        add.Add("Item").Add("Data", d);
        for (Encoding encoding : {Encoding::Xml, Encoding::Wbxml}) {
            std::string bytes, error;
            ASSERT_TRUE(Encode(encoding, root, "1.2", &bytes, &error)) << error;
            SmlElement back;
            ASSERT_TRUE(Decode(encoding, bytes, &back, &error)) << error;
            EXPECT_EQ(back.TextAt("SyncBody/Sync/Add/Item/Data"), d)
                << (encoding == Encoding::Xml ? "XML" : "WBXML");
        }
    }
}

}  // namespace
}  // namespace halyard::syncml
