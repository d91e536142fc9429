// Item blob writing and reading for a typical contact and for a mail with a large body, and the
// content equality of items with many values.
#include <benchmark/benchmark.h>

#include <memory>

#include "toolbox/XCard.h"
#include "toolbox/XMail.h"
#include "toolbox/XSerialization.h"

namespace {

using namespace halyard;

// Times turning one item into a blob and back, and comparing two cards. Contact and LargeMail
// build the inputs, which the BM_ functions pass by reference to the loops in WriteBlob and
// ReadBlob, so building an item stays out of the timing. Both loops derive a byte rate from the
// blob's size. The equality benchmark fills its own two cards before its loop.
std::unique_ptr<CXObject> Contact() {
    auto card = CreateXObject(XCARD);
    card->SetDeviceLuid(u"1234");
    card->SetGuid(u"0b6cfb4d-7f4c-4a48-ad3a-ae1790e3e22c");
    card->SetOrigin(XORIGIN_DEVICE);
    card->SetOperation(XOPERATION_ADDED);
    card->SetUID(u"1234");
    card->SetValue(CXCard::PARAM_NAME_FAMILY, u"M\u00fcller");
    card->SetValue(CXCard::PARAM_NAME_GIVEN, u"Anna");
    card->SetValue(CXCard::PARAM_HOME_PHONE, u"+49 30 1234567", u"HOME");
    card->SetValue(CXCard::PARAM_CELL_PHONE, u"+49 170 7654321");
    card->AddValue(CXCard::PARAM_INTERNET_EMAIL, u"anna@example.org", u"PREF");
    card->AddValue(CXCard::PARAM_INTERNET_EMAIL, u"a.mueller@example.com");
    card->SetValue(CXCard::PARAM_HOME_ADDR_STREET, u"Hauptstra\u00dfe 1");
    card->SetValue(CXCard::PARAM_HOME_ADDR_LOCALITY, u"Berlin");
    card->SetValue(CXCard::PARAM_COMMENT, Text(200, u'x'));
    return card;
}

std::unique_ptr<CXObject> LargeMail() {
    auto mail = CreateXObject(XMAIL);
    mail->SetUID(u"<m1@example.org>");
    mail->SetValue(CXMail::PARAM_SUBJECT, u"Quarterly report");
    // 256 * 1024 gives 262,144 UTF-16 units, which dwarf the other two values.
    mail->SetValue(CXMail::PARAM_CONTENT, Text(256 * 1024, u'm'));
    return mail;
}

void WriteBlob(benchmark::State& state, const CXObject& item) {
    Blob blob;
    for (auto _ : state) {
        DoSerialize(item, blob);
        benchmark::DoNotOptimize(blob.data());
    }
    // The size is read once, after the loop, so the rate takes each pass to have produced a blob
    // of this size.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blob.size()));
}

void ReadBlob(benchmark::State& state, const CXObject& item) {
    Blob blob;
    DoSerialize(item, blob);
    std::unique_ptr<CXObject> read;
    for (auto _ : state) {
        // The same pointer goes into each pass, so later passes start with the result of the one
        // before.
        UndoSerialize(read, blob);
        benchmark::DoNotOptimize(read.get());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blob.size()));
}

void BM_WriteContact(benchmark::State& state) {
    WriteBlob(state, *Contact());
}
void BM_ReadContact(benchmark::State& state) {
    ReadBlob(state, *Contact());
}
void BM_WriteLargeMail(benchmark::State& state) {
    WriteBlob(state, *LargeMail());
}
void BM_ReadLargeMail(benchmark::State& state) {
    ReadBlob(state, *LargeMail());
}

// Two contacts whose one parameter holds the same n values in opposite orders.
void BM_IsEqualToManyValues(benchmark::State& state) {
    CXCard a;
    CXCard b;
    const int n = int(state.range(0));
    for (int i = 0; i < n; ++i) {
        a.AddValue(CXCard::PARAM_INTERNET_EMAIL, ToText(i));
        b.AddValue(CXCard::PARAM_INTERNET_EMAIL, ToText(n - 1 - i));
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.IsEqualTo(b));
    }
    state.SetComplexityN(n);
}

BENCHMARK(BM_WriteContact);
BENCHMARK(BM_ReadContact);
BENCHMARK(BM_WriteLargeMail);
BENCHMARK(BM_ReadLargeMail);
// The default multiplier of 8 gives n = 8, 64, 512, 4096 and 8192; Complexity() fits a growth
// curve to their times.
BENCHMARK(BM_IsEqualToManyValues)->Range(8, 8 << 10)->Complexity();

}  // namespace
