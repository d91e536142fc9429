/*
 * Maps a result code to a message through two sources: a fixed table for HRESULTs, and the C
 * library for errno values. The sign of the code picks the path, and a negative code reaches the C
 * library only after the table has had no match.
 */
#include "platform/ErrorText.h"

#include <cstring>

#include "platform/HResult.h"

namespace halyard {

namespace {

struct HResultText {
    HRESULT code;
    const char* text;
};

constexpr HResultText kHResultTexts[] = {
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_POINTER, "Invalid pointer"},
    {E_ABORT, "Operation aborted"},
    {E_FAIL, "Unspecified error"},
    {E_UNEXPECTED, "Catastrophic failure"},
    // These three share the 0x8007xxxx form with system error numbers; their own text wins.
    {E_ACCESSDENIED, "Access is denied."},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class"},
    {CO_E_SERVER_EXEC_FAILURE, "Server execution failed"},
    {RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."},
    {RPC_E_SERVERFAULT, "The server threw an exception."},
};

std::string ErrnoText(int err) {
    char buffer[256];
    // GNU strerror_r: returns the message, either in `buffer` or a static string.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    // glibc answers an unknown number with text such as "Unknown error 9999" instead of failing;
    // the prefix test, 13 characters long, turns that into the empty result.
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) {
        return {};
    }
    return text;
}

}  // namespace

std::string ErrorText(int32_t code) {
    if (code >= 0) {
        return ErrnoText(code);
    }
    // The table must be searched before the 0x8007 test below: E_INVALIDARG is 0x80070057 and
    // would otherwise be looked up as errno 87, which has an unrelated meaning.
    for (const HResultText& t : kHResultTexts) {
        if (t.code == code) {
            return t.text;
        }
    }
    // Unsigned, so that the mask compares plain bits: 0x80070002 leaves 2, which gives the text of
    // ENOENT.
    uint32_t u = static_cast<uint32_t>(code);
    if ((u & 0xFFFF0000u) == 0x80070000u) {
        return ErrnoText(static_cast<int>(u & 0xFFFFu));
    }
    return {};
}

}  // namespace halyard
