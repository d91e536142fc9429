// Item and capability blobs: exact bytes of the writer, the reader's acceptance of every length
// form and of untagged texts, and refusal of truncated, oversized and mistyped blobs.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/TimeZone.h"
#include "toolbox/XArchive.h"
#include "toolbox/XCard.h"
#include "toolbox/XEvent.h"
#include "toolbox/XMail.h"
#include "toolbox/XSerialization.h"

namespace halyard {
namespace {

using Texts = std::vector<Text>;

// Builds blobs by hand, little-endian.
struct Bytes {
    Blob b;
    // Each value keeps only its low eight bits, so character literals and numbers above 127 can
    // share one list: 'a' gives 61 and 0xE9 gives E9. Returning the object lets a test chain a
    // whole blob in wire order.
    Bytes& u8(std::initializer_list<int> bytes) {
        for (int x : bytes) {
            b.push_back(uint8_t(x));
        }
        return *this;
    }
    // The parameter is 64 bits wide so that both negative values and 0xFFFFFFFF can be passed, and
    // only the low 32 bits are written: -1 and 0xFFFFFFFF both give FF FF FF FF. The cast to
    // unsigned comes before the shift so that no negative number is shifted.
    Bytes& i32(int64_t v) {
        for (int s = 0; s < 32; s += 8) {
            b.push_back(uint8_t(uint64_t(v) >> s));
        }
        return *this;
    }
    // The low byte goes first, so 300 (0x012C) becomes 2C 01.
    Bytes& u16(uint16_t v) { return u8({v & 0xFF, v >> 8}); }
    Bytes& u64(uint64_t v) {
        for (int s = 0; s < 64; s += 8) {
            b.push_back(uint8_t(v >> s));
        }
        return *this;
    }
    // The tag FF FE FF is followed by a one-byte length that counts UTF-16 units, not bytes, and
    // then two bytes per unit. The text must stay below 255 units, because a length byte of FF
    // announces a 16-bit length instead.
    Bytes& tagged(std::u16string_view t) {  // short tagged text
        u8({0xFF, 0xFE, 0xFF, int(t.size())});
        for (char16_t c : t) {
            u16(c);
        }
        return *this;
    }
    // Without the tag, the length byte stands first and each character takes one byte. As in
    // tagged(), the count must stay below 255.
    Bytes& ansi(std::initializer_list<int> chars) {  // short untagged text
        u8({int(chars.size())});
        return u8(chars);
    }
    // Item header after the type word: three texts, origin, operation, invalid time 0.0.
    Bytes& header(int origin = 2, int operation = 0) {
        // Three empty texts of 4 bytes, three 32-bit words and an 8-byte time make 12 + 12 + 8 =
        // 32 bytes. The default arguments match a newly created item, which
        // EmptyItemIsFortyFourBytes relies on.
        tagged(u"").tagged(u"").tagged(u"");
        return i32(origin).i32(operation).i32(1).u64(0);
    }
};

class SerializationTest : public ::testing::Test {
protected:
    // A fixed zone keeps the date results independent of the machine. It is set through a free
    // function and not held by the fixture, so TearDown has to withdraw it or later tests in the
    // process would run with it.
    void SetUp() override { SetTimeZoneForTests(TimeZoneInformation{}); }
    void TearDown() override { SetTimeZoneForTests(std::nullopt); }
};

// A contact with every kind of content: LUIDs, GUID, several values, attributes, a long text,
// a non-ASCII text and a valid last modification time.
std::unique_ptr<CXObject> RichItem() {
    auto item = CreateXObject(XCARD);
    item->SetDeviceLuid(u"dev-1");
    item->SetGuid(u"0b6cfb4d-7f4c-4a48-ad3a-ae1790e3e22c");
    item->SetPimLuid(u"pim-1");
    item->SetOrigin(XORIGIN_PIM);
    item->SetOperation(XOPERATION_UPDATED);
    // The status differs from the 200 of a new item so that the round trip can show that it is not
    // carried in the blob.
    item->SetStatus(805);
    item->SetLastModified(CDateTime(2006, 3, 15, 14, 30, 0));
    item->SetUID(u"17");
    // The text mixes a Latin-1 letter, a character outside Latin-1 and a surrogate pair. Lengths
    // count UTF-16 units, so the last character adds two and the text is 10 units long.
    item->AddValue(CXCard::PARAM_NAME_FAMILY, u"M\u00fcller \u20ac\U0001F600");
    // Only the first of the two addresses gets an attribute, so the attribute list is shorter than
    // the value list and the two maps in the blob differ in size.
    item->AddValue(CXCard::PARAM_INTERNET_EMAIL, u"a@x", u"PREF");
    item->AddValue(CXCard::PARAM_INTERNET_EMAIL, u"b@x");
    // A text of 300 units no longer fits the one-byte length and makes the writer use the 16-bit
    // form.
    item->AddValue(CXCard::PARAM_COMMENT, Text(300, u'c'));
    return item;
}

// A failed write is reported with EXPECT because the ASSERT macros return without a value and do
// not compile in a function that returns a blob. The test then goes on with whatever the blob
// holds.
Blob Serialized(const CXObject& item) {
    Blob blob;
    EXPECT_TRUE(DoSerialize(item, blob));
    return blob;
}

TEST_F(SerializationTest, EmptyItemIsFortyFourBytes) {
    auto item = CreateXObject(XGENERIC);
    // The type word takes 4 bytes, the header 32 and the two empty maps 4 each for their entry
    // counts, which makes 44. The type is written as a number so that a changed enumerator fails
    // here.
    Blob expected = Bytes().i32(4096).header().i32(0).i32(0).b;
    ASSERT_EQ(expected.size(), 44u);
    EXPECT_EQ(Serialized(*item), expected);
}

TEST_F(SerializationTest, RichItemHasTheDocumentedLayout) {
    CXEvent event;
    event.SetDeviceLuid(u"D");
    event.SetGuid(u"G");
    event.SetPimLuid(u"P");
    event.SetOrigin(XORIGIN_DEVICE);
    event.SetOperation(XOPERATION_ADDED);
    event.SetLastModified(CDateTime(0.5, CDateTime::valid));
    event.AddValue(4003, u"x", u"a");
    Bytes expected;
    // After the type word and the three texts come the origin (0, device), the operation (1,
    // added) and the date status (0, valid). The item status has no place in the layout.
    expected.i32(4).tagged(u"D").tagged(u"G").tagged(u"P").i32(0).i32(1).i32(0);
    expected.u8({0, 0, 0, 0, 0, 0, 0xE0, 0x3F});  // 0.5 as IEEE 754
    // A map is an entry count followed, for each entry, by the id, the number of texts and the
    // texts. The values come first and the attributes follow in the same form, under the same
    // parameter id.
    expected.i32(1).i32(4003).i32(1).tagged(u"x");
    expected.i32(1).i32(4003).i32(1).tagged(u"a");
    EXPECT_EQ(Serialized(event), expected.b);
}

TEST_F(SerializationTest, TextLengthTakesOneOfFourForms) {
    struct Case {
        size_t units;
        Blob prefix;
    };
    // The cases sit on the borders between forms. Up to 254 units one byte is enough, from 255 the
    // byte FF leads to a 16-bit length, and from 65534 the word FFFF leads to a 32-bit one. 65534
    // would still fit into 16 bits, but FF followed by 0xFFFE gives the bytes FF FE FF, which are
    // the tag itself. For 70000 = 0x11170 the length bytes are 70 11 01 00.
    const Case cases[] = {
        {0, {0xFF, 0xFE, 0xFF, 0x00}},
        {254, {0xFF, 0xFE, 0xFF, 0xFE}},
        {255, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x00}},
        {300, {0xFF, 0xFE, 0xFF, 0xFF, 0x2C, 0x01}},
        {65533, {0xFF, 0xFE, 0xFF, 0xFF, 0xFD, 0xFF}},
        {65534, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
        {70000, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units);
        Text text(c.units, u'\u00e9');
        CXArchive out;
        out.WriteText(text);
        const Blob& bytes = out.GetBuffer();
        // The total size shows that the length counts units while each unit takes two bytes: 300
        // units with a 6-byte prefix make 606 bytes.
        ASSERT_EQ(bytes.size(), c.prefix.size() + 2 * c.units);
        EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), bytes.begin()));
        // An empty text ends with its prefix, so there is no first unit to look at and the index
        // would lie past the end.
        if (c.units > 0) {
            EXPECT_EQ(bytes[c.prefix.size()], 0xE9);
            EXPECT_EQ(bytes[c.prefix.size() + 1], 0x00);
        }
        CXArchive in(bytes.data(), bytes.size());
        Text back;
        EXPECT_TRUE(in.ReadText(back));
        EXPECT_EQ(back, text);
        // Nothing may be left over: a reader that took the length for a byte count would stop
        // halfway and leave data for the next field to trip over.
        EXPECT_EQ(in.Remaining(), 0u);
    }
}

TEST_F(SerializationTest, ReaderAcceptsTheLongFormsOfShortTexts) {
    struct Case {
        const char* name;
        Blob bytes;
        Text text;
    };
    // The lengths are longer than they need to be, and the writer would pick the one-byte form for
    // every one of these texts. The reader must follow each escape: in the tagged 32-bit case it
    // passes the tag, meets FF, then FFFF, then reads the length 1 and a single two-byte unit. The
    // untagged cases use the same escapes but hold one byte per character.
    const Case cases[] = {
        {"tagged 16-bit", Bytes().u8({0xFF, 0xFE, 0xFF, 0xFF}).u16(1).u16('a').b, u"a"},
        {"tagged 32-bit", Bytes().u8({0xFF, 0xFE, 0xFF, 0xFF}).u16(0xFFFF).i32(1).u16('a').b, u"a"},
        {"tagged 64-bit",
         Bytes()
             .u8({0xFF, 0xFE, 0xFF, 0xFF})
             .u16(0xFFFF)
             .i32(0xFFFFFFFF)
             .u64(2)
             .u16('a')
             .u16('b')
             .b,
         u"ab"},
        {"untagged 8-bit", Bytes().ansi({'h', 'i'}).b, u"hi"},
        {"untagged 16-bit", Bytes().u8({0xFF}).u16(2).u8({'h', 'i'}).b, u"hi"},
        {"untagged 32-bit", Bytes().u8({0xFF}).u16(0xFFFF).i32(1).u8({'h'}).b, u"h"},
        {"untagged 64-bit", Bytes().u8({0xFF}).u16(0xFFFF).i32(0xFFFFFFFF).u64(1).u8({'h'}).b,
         u"h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CXArchive in(c.bytes.data(), c.bytes.size());
        Text text;
        EXPECT_TRUE(in.ReadText(text));
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(in.Remaining(), 0u);
    }
}

TEST_F(SerializationTest, UntaggedTextsAreWindows1252) {
    // "Caf\xe9 \x80\x93" with a 300-character untagged text in the 16-bit form.
    Bytes blob;
    blob.i32(XCARD).ansi({'L', '1'}).ansi({}).ansi({'p'}).i32(0).i32(1).i32(1).u64(0);
    // Ten characters follow the length byte. 0x80, 0x93 and 0x9F have their own places in the code
    // page and become U+20AC, U+201C and U+0178, while 0xE9 and 0xFF keep their Latin-1 values.
    // 0x81 is unassigned there and passes through as U+0081 instead of failing the read.
    blob.i32(2).i32(1003).i32(1).ansi({'C', 'a', 'f', 0xE9, ' ', 0x80, 0x93, 0x81, 0x9F, 0xFF});
    // 300 does not fit one byte, so FF comes first and the length follows as 2C 01. The 300 single
    // bytes are added by the loop below.
    blob.i32(1035).i32(1).u8({0xFF}).u16(300);
    for (int i = 0; i < 300; ++i) {
        blob.u8({'a' + i % 26});
    }
    // The attribute map must be present even without entries; its count of zero ends the item.
    blob.i32(0);
    std::unique_ptr<CXObject> item;
    ASSERT_TRUE(UndoSerialize(item, blob.b));
    Text family;
    ASSERT_TRUE(item->GetValue(1003, family));
    EXPECT_EQ(family, u"Caf\u00e9 \u20ac\u201c\u0081\u0178\u00ff");
    Text comment;
    ASSERT_TRUE(item->GetValue(1035, comment));
    ASSERT_EQ(comment.size(), 300u);
    EXPECT_EQ(comment.substr(0, 3), u"abc");
    EXPECT_EQ(item->GetDeviceLuid(), u"L1");
    EXPECT_EQ(item->GetGuid(), u"");
    EXPECT_EQ(item->GetPimLuid(), u"p");
    // Written again, the texts take the tagged form.
    Blob again = Serialized(*item);
    // The first text starts at offset 4, right behind the type word. "L1" has two units, so its
    // prefix is FF FE FF 02 although it was read from an untagged text.
    EXPECT_EQ(Blob(again.begin() + 4, again.begin() + 8), (Blob{0xFF, 0xFE, 0xFF, 2}));
}

TEST_F(SerializationTest, RoundTripKeepsContentButResetsStatus) {
    auto item = RichItem();
    Blob blob = Serialized(*item);
    // The copy is taken before reading, so that a reader that changed its input would be noticed.
    const Blob original = blob;
    std::unique_ptr<CXObject> back;
    ASSERT_TRUE(UndoSerialize(back, blob));
    EXPECT_EQ(blob, original);  // the caller's bytes are only read
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetType(), XCARD);
    EXPECT_EQ(back->ToString(), item->ToString());
    EXPECT_TRUE(back->IsEqualTo(*item));
    // The source had 805. The reader starts from a new item and finds no status in the blob, so
    // the initial 200 remains.
    EXPECT_EQ(back->GetStatus(), 200);
    EXPECT_EQ(back->GetOperation(), XOPERATION_UPDATED);
    EXPECT_EQ(back->GetOrigin(), XORIGIN_PIM);
    // IsEqualTo leaves attributes out of the comparison, so they have to be checked on their own.
    Texts attributes;
    ASSERT_TRUE(back->GetAttributes(CXCard::PARAM_INTERNET_EMAIL, attributes));
    EXPECT_EQ(attributes, Texts{u"PREF"});
    // Comparing the bytes of a second write also covers what the text form and IsEqualTo leave
    // out, such as the attributes.
    EXPECT_EQ(Serialized(*back), blob);
}

TEST_F(SerializationTest, CachedLastModifiedWinsOverTheParameter) {
    auto item = RichItem();
    // Setting the parameter as text does not touch the time cached by SetLastModified, so the blob
    // holds both: 2006 in the header and 1999 among the values. After reading, the cached one has
    // to win just as it does on the source item.
    item->SetValue(CXObject::PARAM_LAST_MODIFIED, u"19990101T000000Z");
    std::unique_ptr<CXObject> back;
    ASSERT_TRUE(UndoSerialize(back, Serialized(*item)));
    CDateTime dt;
    ASSERT_TRUE(back->GetLastModified(dt, true));
    EXPECT_EQ(dt, CDateTime(2006, 3, 15, 14, 30, 0));
}

TEST_F(SerializationTest, MapsAcceptAnyOrderEmptyListsAndRepeatedIds) {
    Bytes blob;
    blob.i32(XMAIL).header();
    // Four entries follow, with ids out of order and 6012 twice. The second 6012 replaces the
    // first list and is not appended to it, so "old" is gone and three ids remain, reported in
    // ascending order.
    blob.i32(4);
    blob.i32(6012).i32(1).tagged(u"old");
    blob.i32(6001).i32(0);                         // a parameter without values
    blob.i32(6016).i32(1).tagged(u"no line end");  // stored as read: no Content rule
    blob.i32(6012).i32(2).tagged(u"new").tagged(u"newer");
    blob.i32(-3);  // a negative count holds no entries
    std::unique_ptr<CXObject> item;
    ASSERT_TRUE(UndoSerialize(item, blob.b));
    EXPECT_EQ(item->GetParameterIds(), (std::vector<int32_t>{6001, 6012, 6016}));
    // The old content shows that a failing getter empties its output. Parameter 6001 is listed
    // among the ids, yet its empty list counts as no values.
    Texts values{u"stale"};
    EXPECT_FALSE(item->GetValues(6001, values));
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(item->GetValueCount(6001), 0);
    ASSERT_TRUE(item->GetValues(6012, values));
    EXPECT_EQ(values, (Texts{u"new", u"newer"}));
    ASSERT_TRUE(item->GetValues(6016, values));
    EXPECT_EQ(values, Texts{u"no line end"});
    EXPECT_TRUE(item->GetAttributeParameterIds().empty());
}

TEST_F(SerializationTest, TrailingBytesAreIgnored) {
    Blob blob = Serialized(*RichItem());
    // The extra bytes lie behind the attribute map, which is the last thing the reader takes from
    // an item.
    blob.insert(blob.end(), {1, 2, 3, 0xFF, 0xFE});
    std::unique_ptr<CXObject> item;
    ASSERT_TRUE(UndoSerialize(item, blob));
    EXPECT_EQ(item->ToString(), RichItem()->ToString());
}

TEST_F(SerializationTest, EveryTruncatedPrefixIsRefused) {
    // One blob has every kind of content, so the cut falls inside texts, lengths, counts and the
    // time. The other is the empty item, where it falls in the fixed fields. The full length is
    // left out because it must succeed.
    for (const Blob& blob : {Serialized(*RichItem()), Serialized(*CreateXObject(XNOTE))}) {
        for (size_t n = 0; n < blob.size(); ++n) {
            SCOPED_TRACE(n);
            // The pointer starts with an item in it, so the check after the call proves that a
            // refused read clears the result and does not leave the caller with a stale object.
            std::unique_ptr<CXObject> item = CreateXObject(XCARD);
            EXPECT_FALSE(UndoSerialize(item, blob.data(), n));
            EXPECT_FALSE(item);
        }
    }
    std::unique_ptr<CXObject> item;
    EXPECT_FALSE(UndoSerialize(item, nullptr, 0));
    // Three bytes are one short of the type word.
    const uint8_t three[] = {1, 0, 0};
    EXPECT_FALSE(UndoSerialize(item, three, 3));
}

TEST_F(SerializationTest, UnknownTypeWordsAreRefused) {
    Blob blob = Serialized(*RichItem());
    // The list is 64 bits wide because 0xFFFF0004 does not fit int32_t. Its bytes are 04 00 FF FF,
    // so a reader that looked at the low half alone would take it for an event.
    for (int64_t type :
         std::initializer_list<int64_t>{0, 3, 5, 32, 4095, 4097, -1, 0x7FFFFFFF, 0xFFFF0004}) {
        SCOPED_TRACE(type);
        Bytes word;
        word.i32(type);
        // Only the first four bytes change. The rest stays a readable contact, so the type word is
        // the sole reason for a refusal.
        std::copy(word.b.begin(), word.b.end(), blob.begin());
        std::unique_ptr<CXObject> item;
        EXPECT_FALSE(UndoSerialize(item, blob));
        EXPECT_FALSE(item);
    }
    // The body has the same layout for every type, and ids are not matched against it: the
    // contact's parameters load into a mail or a task as well.
    for (int32_t type : {XCARD, XTODO, XEVENT, XNOTE, XMAIL, XGENERIC}) {
        SCOPED_TRACE(type);
        Bytes word;
        word.i32(type);
        std::copy(word.b.begin(), word.b.end(), blob.begin());
        std::unique_ptr<CXObject> item;
        ASSERT_TRUE(UndoSerialize(item, blob));
        EXPECT_EQ(item->GetType(), type);
    }
}

TEST_F(SerializationTest, OversizedLengthsAndCountsAreRefusedWithoutAllocating) {
    struct Case {
        const char* name;
        Blob blob;
    };
    // Puts a correct type word and header before the given maps, so that reading gets as far as
    // the counts under test.
    auto itemWithMap = [](const Bytes& map) {
        Bytes b;
        b.i32(XCARD).header();
        b.b.insert(b.b.end(), map.b.begin(), map.b.end());
        return b.b;
    };
    // Each case claims more than the blob holds. The lengths cover values too large for a signed
    // 32-bit count (2^31 and 2^63), the largest one that still fits, and 0xFFFFFFFE, the highest
    // 32-bit length that is not itself an escape, whose doubled byte count no longer fits 32 bits.
    // In "entry count past the end" the first entry is complete and the second is missing. In the
    // last case the value map is empty but the attribute count never comes.
    const Case cases[] = {
        {"64-bit length 2^31", Bytes()
                                   .i32(XCARD)
                                   .u8({0xFF, 0xFE, 0xFF, 0xFF})
                                   .u16(0xFFFF)
                                   .i32(0xFFFFFFFF)
                                   .u64(0x80000000)
                                   .b},
        {"64-bit length 2^63",
         Bytes().i32(XCARD).u8({0xFF}).u16(0xFFFF).i32(0xFFFFFFFF).u64(0x8000000000000000).b},
        {"64-bit length 2^31 - 1 without bytes",
         Bytes().i32(XCARD).u8({0xFF}).u16(0xFFFF).i32(0xFFFFFFFF).u64(0x7FFFFFFF).b},
        {"32-bit length without bytes",
         Bytes().i32(XCARD).u8({0xFF, 0xFE, 0xFF, 0xFF}).u16(0xFFFF).i32(0xFFFFFFFE).u8({1, 2}).b},
        {"16-bit length one byte short", Bytes().i32(XCARD).u8({0xFF}).u16(3).u8({'a', 'b'}).b},
        {"value count past the end", itemWithMap(Bytes().i32(1).i32(1003).i32(0x7FFFFFFF))},
        {"entry count past the end", itemWithMap(Bytes().i32(0x7FFFFFFF).i32(1).i32(0))},
        {"attribute map missing", itemWithMap(Bytes().i32(0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<CXObject> item;
        EXPECT_FALSE(UndoSerialize(item, c.blob));
        EXPECT_FALSE(item);
    }
}

TEST_F(SerializationTest, SingleByteFlipsNeverBreakTheReader) {
    const Blob blob = Serialized(*RichItem());
    int refused = 0;
    int read = 0;
    for (size_t i = 0; i < blob.size(); ++i) {
        // The masks flip the lowest bit, the highest bit or the whole byte, which turns a length
        // byte of 4 into 5, 132 or 251.
        for (uint8_t mask : {0x01, 0x80, 0xFF}) {
            SCOPED_TRACE(::testing::Message() << "byte " << i << " mask " << int(mask));
            // Each flip starts from the intact blob, so a single byte differs at a time.
            Blob flipped = blob;
            flipped[i] ^= mask;
            std::unique_ptr<CXObject> item;
            if (!UndoSerialize(item, flipped)) {
                // Refusal is a correct outcome here, as long as no half-read item comes back.
                EXPECT_FALSE(item);
                ++refused;
                continue;
            }
            ++read;
            // Whatever was read writes and reads back to the same item.
            Blob again = Serialized(*item);
            // The bytes of the second write are compared with those of the first, not with the
            // flipped blob, because reading may turn a long length form or a repeated id into the
            // writer's own form.
            std::unique_ptr<CXObject> second;
            ASSERT_TRUE(UndoSerialize(second, again));
            EXPECT_EQ(second->ToString(), item->ToString());
            EXPECT_EQ(Serialized(*second), again);
        }
    }
    // Flips in the type word and the length bytes are refused; flips in characters are read.
    EXPECT_GT(refused, 12);
    // There are three tries per byte, so more than a third of all flips must still be readable.
    EXPECT_GT(read, int(blob.size()));
}

TEST_F(SerializationTest, SixZeroBytesAreAnEmptyCapabilityRecord) {
    // The record is three maps in a row, each opened by a 16-bit entry count, so three zero counts
    // of two bytes make the shortest complete record.
    const uint8_t zeros[6] = {};
    std::unique_ptr<CXObjectCapabilities> caps;
    ASSERT_TRUE(UndoSerialize(caps, zeros, sizeof zeros));
    ASSERT_TRUE(caps);
    EXPECT_TRUE(caps->GetMaxValueCounts().empty());
    EXPECT_TRUE(caps->GetMaxLengths().empty());
    EXPECT_TRUE(caps->GetAccessCodes().empty());
    // An id without an entry reads as 0, the same as a stored 0; only the maps themselves tell the
    // two apart.
    EXPECT_EQ(caps->GetAccess(1003), 0);
    for (size_t n = 0; n < sizeof zeros; ++n) {
        // On the first pass the pointer still holds the record read above, which shows that a
        // refused read drops it.
        EXPECT_FALSE(UndoSerialize(caps, zeros, n));
        EXPECT_FALSE(caps);
    }
}

TEST_F(SerializationTest, CapabilityMapsReadInOrderWithLaterEntriesWinning) {
    Bytes blob;
    // A count is followed by pairs of 32-bit id and value. The id 1003 comes twice, and the later
    // 3 replaces the 1.
    blob.u16(2).i32(1003).i32(1).i32(1003).i32(3);              // maximum value count
    blob.u16(1).i32(1003).i32(40);                              // maximum length
    // FFFF means that the real count follows in 32 bits. The reader takes this form even for a
    // count of 2, which the writer would store in 16 bits.
    blob.u16(0xFFFF).i32(2).i32(1003).i32(3).i32(1029).i32(2);  // access, escaped count
    std::unique_ptr<CXObjectCapabilities> caps;
    ASSERT_TRUE(UndoSerialize(caps, blob.b));
    EXPECT_EQ(caps->GetMaxValueCount(1003), 3);
    EXPECT_EQ(caps->GetMaxLength(1003), 40);
    EXPECT_EQ(caps->GetAccess(1003), CXObjectCapabilities::ACCESS_READ_WRITE);
    EXPECT_EQ(caps->GetAccess(1029), 2);
    EXPECT_EQ(caps->GetMaxLength(1029), 0);
    EXPECT_EQ(caps->GetMaxValueCount(1029), 0);
    // The record has 18 + 10 + 22 = 50 bytes, and all shorter lengths are refused, including those
    // that end exactly between two maps.
    for (size_t n = 0; n < blob.b.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(UndoSerialize(caps, blob.b.data(), n));
        EXPECT_FALSE(caps);
    }
    // A huge escaped count with nothing behind it.
    Blob huge = Bytes().u16(0xFFFF).i32(0xFFFFFFFF).i32(1).i32(2).b;
    // The count claims 4294967295 entries, but there are bytes for just one pair.
    EXPECT_FALSE(UndoSerialize(caps, huge));
}

TEST_F(SerializationTest, CapabilityWriterUsesTheEscapeFrom65535Entries) {
    CXObjectCapabilities caps;
    // 65535 entries are the first count that needs the escape, because FFFF as a 16-bit count
    // would be read as the escape itself.
    for (int32_t id = 0; id < 65535; ++id) {
        caps.SetMaxLength(id, id * 2);
    }
    caps.SetAccess(7, 3);
    Blob blob;
    ASSERT_TRUE(DoSerialize(caps, blob));
    // The empty value-count map takes 2 bytes. The length map takes 2 for the escape, 4 for the
    // count and 8 per entry, and the access map 2 plus one pair of 8.
    ASSERT_EQ(blob.size(), 2u + (2 + 4 + 65535 * 8) + (2 + 8));
    EXPECT_EQ(Blob(blob.begin(), blob.begin() + 8), (Blob{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
    std::unique_ptr<CXObjectCapabilities> back;
    ASSERT_TRUE(UndoSerialize(back, blob));
    EXPECT_EQ(back->GetMaxLengths(), caps.GetMaxLengths());
    EXPECT_EQ(back->GetAccess(7), 3);

    // Two more entries make 65537 = 0x10001, stored as 01 00 01 00, so that both halves of the
    // 32-bit count are filled.
    caps.SetMaxLength(65535, 1);
    caps.SetMaxLength(65536, 1);
    ASSERT_TRUE(DoSerialize(caps, blob));
    EXPECT_EQ(Blob(blob.begin() + 2, blob.begin() + 8), (Blob{0xFF, 0xFF, 1, 0, 1, 0}));
    CXObjectCapabilities few;
    few.SetMaxValueCount(1, 1);
    // The blob still holds over half a million bytes from the previous write. The exact comparison
    // below shows that the writer replaces the content and does not append to it.
    ASSERT_TRUE(DoSerialize(few, blob));
    EXPECT_EQ(blob, Bytes().u16(1).i32(1).i32(1).u16(0).u16(0).b);
}

}  // namespace
}  // namespace halyard
