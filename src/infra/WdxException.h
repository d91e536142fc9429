// CWdxException: the engine's one error exception, a list of error records (oldest first) whose
// text tells the failure from the inside out.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Text.h"

namespace halyard {

enum WdxSeverity : int32_t {
    WDX_SEVERITY_DEFAULT = 0,
    WDX_SEVERITY_WIN32 = 1,  // the code is a platform error code (HRESULT or errno)
    WDX_SEVERITY_STL = 2,
    WDX_SEVERITY_WDX = 3,  // the engine's own failures
    WDX_SEVERITY_USER = 4,
};

struct CWdxErrorRecord {
    int32_t severity = 0;
    int32_t code = 0;
    Text message;
    Text sourceFile;  // base name without extension
    Text function;    // qualified name, such as CCapabilityManagerProxy::Initialize
    int32_t line = 0;
};

class CWdxException {
public:
    CWdxException(int32_t severity, Text sourceFile, Text function, int32_t line, int32_t code,
                  Text message);
    virtual ~CWdxException();
    CWdxException(const CWdxException&) = default;
    CWdxException& operator=(const CWdxException&) = default;

    // Appends a record; a failure to add it (memory exhausted) leaves the list unchanged.
    void AddError(int32_t severity, Text sourceFile, Text function, int32_t line, int32_t code,
                  Text message) noexcept;
    // One line per record, "Name (n) | code | platform message | message | file | function | line"
    // followed by "\r\n".
    Text GetText() const;
    const std::vector<CWdxErrorRecord>& GetErrors() const { return m_errors; }

private:
    std::vector<CWdxErrorRecord> m_errors;
};

namespace detail {
// "src/infra/CapabilityManagerProxy.cpp" -> "CapabilityManagerProxy".
Text SourceBaseName(const char* path);
// "bool halyard::CCapabilityManagerProxy::Initialize(int)" ->
// "CCapabilityManagerProxy::Initialize".
Text QualifiedFunctionName(const char* prettyFunction);
}  // namespace detail

}  // namespace halyard

// Raises a CWdxException whose record names this source file, function and line.
#define WDX_THROW(severity, code, message)                                                        \
    throw ::halyard::CWdxException((severity), ::halyard::detail::SourceBaseName(__FILE__),       \
                                   ::halyard::detail::QualifiedFunctionName(__PRETTY_FUNCTION__), \
                                   __LINE__, (code), (message))

// Adds this place's record to a caught exception (re-raise it with `throw;`).
#define WDX_ADD_ERROR(ex, severity, code, message)                                                 \
    (ex).AddError((severity), ::halyard::detail::SourceBaseName(__FILE__),                         \
                  ::halyard::detail::QualifiedFunctionName(__PRETTY_FUNCTION__), __LINE__, (code), \
                  (message))
