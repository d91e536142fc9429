// The capability manager and the engine's proxy to it.
//
// The capability manager is an outside component of the product that answers XPath queries about
// devices and applications. On this platform it is an XML capability document queried with XPath
// 1.0 (libxml2): "capabilities.xml" in the application data folder, or the file that the registry
// value HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Tidewell\CapabilityManager "Document" names.
//
// Queries never have outside texts spliced into them: values such as a device id are bound as
// XPath variables ($name in the query), so a device id holding quotes or XPath syntax only ever
// compares as a string.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/HResult.h"
#include "platform/Text.h"

namespace halyard {

// Variables of one query: name (without "$") -> string value.
using CapabilityQueryVariables = std::map<std::string, Text>;

// Return codes of ICapabilityManager::GetCapabilityValue.
enum CapabilityReturnCode : int32_t {
    CAPMAN_OK = 0,
    CAPMAN_NOT_FOUND = 1,      // the query selects nothing
    CAPMAN_INVALID_QUERY = 2,  // the query does not compile or needs an unbound variable
};

// The component: one capability document.
class ICapabilityManager {
public:
    virtual ~ICapabilityManager() = default;
    // Evaluates `xpath` with `variables` bound. On S_OK, `returnCode` says whether a value was
    // found; `value` is the string value of the result (the first node of a node set).
    // `id` names the asking application; an empty id asks for the document as a whole.
    virtual HRESULT GetCapabilityValue(const Text& id, const Text& xpath,
                                       const CapabilityQueryVariables& variables, Text* value,
                                       int32_t* returnCode) = 0;
};

// Creates the component over the capability document. Fails with the errno HRESULT when the
// document is missing or unreadable, E_FAIL when it is not well-formed XML.
HRESULT CreateCapabilityManager(std::unique_ptr<ICapabilityManager>* out);
// The same over a given document file.
HRESULT CreateCapabilityManagerFromFile(const std::string& path,
                                        std::unique_ptr<ICapabilityManager>* out);
// The path of the capability document that CreateCapabilityManager reads.
std::string CapabilityDocumentPath();

// Test seam: replaces CreateCapabilityManager's work; an empty function restores it.
using CapabilityManagerFactory = std::function<HRESULT(std::unique_ptr<ICapabilityManager>*)>;
void SetCapabilityManagerFactoryForTests(CapabilityManagerFactory factory);

// The engine's proxy. Every failure is raised as CWdxException (source "CapabilityManagerProxy")
// and logged under "capman.proxy".
class CCapabilityManagerProxy {
public:
    CCapabilityManagerProxy() = default;
    CCapabilityManagerProxy(const CCapabilityManagerProxy&) = delete;
    CCapabilityManagerProxy& operator=(const CCapabilityManagerProxy&) = delete;

    // Creates the component and reads the custom value from "Quellmoor.cfg" in the program
    // folder. Raises on failure (with a "Failed to initialize" record added); the proxy then
    // holds no component.
    void Initialize();
    // Reads at most 255 bytes of "Quellmoor.cfg" in the program folder, untrimmed, as the
    // custom value. Raises when the file cannot be opened or is empty.
    void ReadCustomValue();
    // The string value the component gives for `xpath`. Raises when there is no component, the
    // call fails, or the return code is not 0.
    Text GetCapabilityValue(const Text& xpath, const CapabilityQueryVariables& variables = {});

    const Text& GetCustomValue() const { return m_customValue; }
    const Text& GetBaseApplicationPath() const { return m_baseApplicationPath; }

    // Test seam: the folder in which ReadCustomValue looks for "Quellmoor.cfg" (with a trailing
    // "/"); empty restores the program folder.
    static void SetConfigFolderForTests(std::string folder);

private:
    std::unique_ptr<ICapabilityManager> m_capMan;
    Text m_customValue;
    Text m_baseApplicationPath;
};

}  // namespace halyard
