// LD_PRELOAD library for the SyncML client of Debian 12's SyncEvolution (libsyncevolution0
// 2.0.0-3+b1), loaded for that client only. Its HTTP transport hands libcurl null write and read
// callbacks, so libcurl falls back to fwrite/fread on the transport object and the client
// crashes on its first message. This curl_easy_setopt replaces exactly those two null callbacks
// with trampolines into the transport's own member functions,
// SyncEvo::CurlTransportAgent::writeData(void*, size_t) and readData(void*, size_t), whose object
// libcurl passes back as the callback's user data. Every other option, and every callback that
// is not null, goes to libcurl unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stddef.h>

// libcurl's stable option numbering (curl.h): the hundreds-of-ten-thousands range gives the
// argument's type. Defined here so that the library builds without libcurl's headers.
typedef void CURL;
typedef int CURLoption;
typedef int CURLcode;
typedef long long curl_off_t;
enum {
    CURLE_FAILED_INIT = 2,
    CURLOPTTYPE_OBJECTPOINT = 10000,
    CURLOPTTYPE_FUNCTIONPOINT = 20000,
    CURLOPTTYPE_OFF_T = 30000,
    CURLOPTTYPE_BLOB = 40000,
    CURLOPT_WRITEFUNCTION = 20011,
    CURLOPT_READFUNCTION = 20012,
};
#define CURL_READFUNC_ABORT 0x10000000

typedef CURLcode (*SetoptFn)(CURL*, CURLoption, ...);
typedef size_t (*MemberFn)(void* self, void* buffer, size_t size);

static SetoptFn RealSetopt(void) {
    static SetoptFn real;
    if (real == NULL) {
        real = (SetoptFn)dlsym(RTLD_NEXT, "curl_easy_setopt");
    }
    return real;
}

static MemberFn Member(const char* mangled) {
    return (MemberFn)dlsym(RTLD_DEFAULT, mangled);
}

static size_t WriteTrampoline(char* data, size_t size, size_t count, void* agent) {
    static MemberFn fn;
    if (fn == NULL) {
        fn = Member("_ZN7SyncEvo18CurlTransportAgent9writeDataEPvm");
    }
    return fn != NULL ? fn(agent, data, size * count) : 0;
}

static size_t ReadTrampoline(char* data, size_t size, size_t count, void* agent) {
    static MemberFn fn;
    if (fn == NULL) {
        fn = Member("_ZN7SyncEvo18CurlTransportAgent8readDataEPvm");
    }
    return fn != NULL ? fn(agent, data, size * count) : CURL_READFUNC_ABORT;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    SetoptFn real = RealSetopt();
    if (real == NULL) {
        return CURLE_FAILED_INIT;
    }
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        long value = va_arg(args, long);
        result = real(handle, option, value);
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        void* value = va_arg(args, void*);
        result = real(handle, option, value);
    } else if (option < CURLOPTTYPE_OFF_T) {
        void (*value)(void) = va_arg(args, void (*)(void));
        if (value == NULL && option == CURLOPT_WRITEFUNCTION &&
            Member("_ZN7SyncEvo18CurlTransportAgent9writeDataEPvm") != NULL) {
            result = real(handle, option, WriteTrampoline);
        } else if (value == NULL && option == CURLOPT_READFUNCTION &&
                   Member("_ZN7SyncEvo18CurlTransportAgent8readDataEPvm") != NULL) {
            result = real(handle, option, ReadTrampoline);
        } else {
            result = real(handle, option, value);
        }
    } else if (option < CURLOPTTYPE_BLOB) {
        curl_off_t value = va_arg(args, curl_off_t);
        result = real(handle, option, value);
    } else {
        void* value = va_arg(args, void*);
        result = real(handle, option, value);
    }
    va_end(args);
    return result;
}
