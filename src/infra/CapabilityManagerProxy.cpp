/*
 * Answers XPath queries against an XML capability document and turns failures into CWdxException.
 * Initialize gets a manager from the factory, if one is set, or from the document file, then reads
 * a custom value from the config file and builds the base application path from it.
 * GetCapabilityValue hands each query to that manager, so it throws until Initialize has
 * succeeded.
 */
#include "infra/CapabilityManagerProxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <cerrno>

#include "infra/Logger.h"
#include "infra/PathUtil.h"
#include "infra/WdxException.h"
#include "platform/ErrorText.h"
#include "platform/Registry.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "capman.proxy";
constexpr const char* kDocumentKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\CapabilityManager";
constexpr const char* kConfigFileName = "Quellmoor.cfg";
// Upper limit on what is read from the config file: of a 300-byte file the first 255 bytes are
// used.
constexpr size_t kMaxCustomBytes = 255;

CapabilityManagerFactory& Factory() {
    static CapabilityManagerFactory factory;
    return factory;
}

// Empty means no override, and the config file is then looked for in the module folder.
std::string& ConfigFolderOverride() {
    static std::string folder;
    return folder;
}

// libxml2 reports parse and XPath errors through a global handler; the engine reports its own.
void IgnoreXmlError(void*, xmlErrorPtr) {}

struct XmlDocDeleter {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XPathContextDeleter {
    void operator()(xmlXPathContext* ctx) const { xmlXPathFreeContext(ctx); }
};
struct XPathObjectDeleter {
    void operator()(xmlXPathObject* obj) const { xmlXPathFreeObject(obj); }
};

// Takes ownership of chars and releases them with xmlFree, since libxml2 allocated them. Null
// becomes an empty text.
Text XmlCharsToText(xmlChar* chars) {
    if (chars == nullptr) {
        return Text();
    }
    Text text = FromUtf8(reinterpret_cast<const char*>(chars));
    xmlFree(chars);
    return text;
}

// The capability document held in memory for the life of the component.
class CapabilityDocument : public ICapabilityManager {
public:
    explicit CapabilityDocument(std::unique_ptr<xmlDoc, XmlDocDeleter> doc)
        : m_doc(std::move(doc)) {}

    HRESULT GetCapabilityValue(const Text& /*id*/, const Text& xpath,
                               const CapabilityQueryVariables& variables, Text* value,
                               int32_t* returnCode) override {
        // Two results are reported: the HRESULT says whether the query could be run at all,
        // returnCode how it came out. A bad expression or a missing node therefore still returns
        // S_OK, with value left untouched.
        if (value == nullptr || returnCode == nullptr) {
            return E_POINTER;
        }
        // libxml2 keeps this handler per thread in threaded builds, so it is set again here: a
        // query may run on another thread than the one that loaded the document.
        xmlSetStructuredErrorFunc(nullptr, IgnoreXmlError);
        std::unique_ptr<xmlXPathContext, XPathContextDeleter> ctx(xmlXPathNewContext(m_doc.get()));
        if (!ctx) {
            return E_OUTOFMEMORY;
        }
        // Values are bound as XPath variables instead of being pasted into the expression, so
        // quotes in a value cannot change the query. The context is new for each call, so no
        // binding carries over to the next one.
        for (const auto& [name, text] : variables) {
            std::string utf8 = ToUtf8(text);
            xmlXPathObject* bound =
                xmlXPathNewString(reinterpret_cast<const xmlChar*>(utf8.c_str()));
            if (bound == nullptr ||
                xmlXPathRegisterVariable(ctx.get(), reinterpret_cast<const xmlChar*>(name.c_str()),
                                         bound) != 0) {
                // The context owns a variable once it is registered. When registration fails the
                // object is still ours; when creation failed it is null, which this call accepts.
                xmlXPathFreeObject(bound);
                return E_OUTOFMEMORY;
            }
        }
        std::string query = ToUtf8(xpath);
        std::unique_ptr<xmlXPathObject, XPathObjectDeleter> result(
            xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(query.c_str()), ctx.get()));
        if (!result) {
            *returnCode = CAPMAN_INVALID_QUERY;
            return S_OK;
        }
        // For a node set the text of its first entry is returned and further matches are ignored.
        // Other results are converted to text, so count(//a) over three nodes gives "3".
        if (result->type == XPATH_NODESET) {
            if (xmlXPathNodeSetIsEmpty(result->nodesetval)) {
                *returnCode = CAPMAN_NOT_FOUND;
                return S_OK;
            }
            *value = XmlCharsToText(xmlXPathCastNodeToString(result->nodesetval->nodeTab[0]));
        } else {
            *value = XmlCharsToText(xmlXPathCastToString(result.get()));
        }
        *returnCode = CAPMAN_OK;
        return S_OK;
    }

private:
    // Each query's context points into this tree without owning it, so the tree must outlive every
    // query.
    std::unique_ptr<xmlDoc, XmlDocDeleter> m_doc;
};

}  // namespace

// A non-empty "Document" value in the registry store wins; a missing, non-text or empty one falls
// through to the default file. The folder is joined without a separator, so it has to end in one.
std::string CapabilityDocumentPath() {
    RegistryStore store = RegistryStore::Load(RegistryStore::DefaultPath());
    if (const RegistryValue* v = store.FindValue(kDocumentKey, "Document")) {
        if (auto text = v->AsString(); text && !text->empty()) {
            return ToUtf8(*text);
        }
    }
    return GetAppDataFolder() + "capabilities.xml";
}

HRESULT CreateCapabilityManagerFromFile(const std::string& path,
                                        std::unique_ptr<ICapabilityManager>* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    // Cleared first, so that the caller holds null after any failure below.
    out->reset();
    // xmlReadFile returns null without saying why. Checking access first lets a missing or
    // unreadable file report its errno, which leaves E_FAIL for a document that cannot be parsed.
    if (access(path.c_str(), R_OK) != 0) {
        return HResultFromErrno(errno);
    }
    xmlSetStructuredErrorFunc(nullptr, IgnoreXmlError);
    // No network access, no DTD loading and no entity substitution: the document is data only.
    std::unique_ptr<xmlDoc, XmlDocDeleter> doc(xmlReadFile(
        path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        return E_FAIL;
    }
    *out = std::make_unique<CapabilityDocument>(std::move(doc));
    return S_OK;
}

HRESULT CreateCapabilityManager(std::unique_ptr<ICapabilityManager>* out) {
    if (Factory()) {
        return Factory()(out);
    }
    return CreateCapabilityManagerFromFile(CapabilityDocumentPath(), out);
}

// Replaces the source of managers for the whole process. An empty factory brings back loading from
// the file.
void SetCapabilityManagerFactoryForTests(CapabilityManagerFactory factory) {
    Factory() = std::move(factory);
}

void CCapabilityManagerProxy::SetConfigFolderForTests(std::string folder) {
    ConfigFolderOverride() = std::move(folder);
}

// Either completes or, on a CWdxException, drops the manager again, so later queries fail on the
// null check instead of running with a half-built state. The exception is caught by reference and
// rethrown with one more error added.
void CCapabilityManagerProxy::Initialize() {
    try {
        std::unique_ptr<ICapabilityManager> capMan;
        HRESULT hr = CreateCapabilityManager(&capMan);
        if (FAILED(hr)) {
            log::Debug(kCategory, "Failed to created CapMan. hr = 0x%08X, %s",
                       static_cast<uint32_t>(hr), ErrorText(hr));
            WDX_THROW(WDX_SEVERITY_WIN32, hr, u"Failed to created CapMan");
        }
        // A factory may report success and still deliver nothing, so the pointer is tested apart
        // from the HRESULT.
        if (!capMan) {
            WDX_THROW(WDX_SEVERITY_WDX, 0, u"Unable to create CapMan interface");
        }
        m_capMan = std::move(capMan);
        // Must come before the path is formatted, as it fills m_customValue. With "abc" in the
        // file the path ends in [@custom="abc"].
        ReadCustomValue();
        m_baseApplicationPath = FormatText(
            "//applications/application[@name=\"Pellworth\"][@custom=\"%s\"]", m_customValue);
        log::Debug(kCategory, "Base application path = '%s'", m_baseApplicationPath);
    } catch (CWdxException& e) {
        log::Debug(kCategory, "Exception: %s", e.GetText());
        m_capMan.reset();
        WDX_ADD_ERROR(e, WDX_SEVERITY_WDX, 0, u"Failed to initialize");
        throw;
    }
}

void CCapabilityManagerProxy::ReadCustomValue() {
    std::string folder =
        ConfigFolderOverride().empty() ? GetModuleFolder() : ConfigFolderOverride();
    std::string path = folder + kConfigFileName;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because the log call may itself change errno.
        int err = errno;
        log::Error(kCategory, "Failed to open Pellworth.cfg");
        WDX_THROW(WDX_SEVERITY_WIN32, err, u"Failed to open Pellworth.cfg");
    }
    char buffer[kMaxCustomBytes];
    size_t got = 0;
    // read may deliver less than asked for, so the loop goes on until the buffer is full, the file
    // ends or an error occurs. An interrupted call is repeated, and bytes already read are kept.
    while (got < sizeof buffer) {
        ssize_t n = read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got == 0) {
        WDX_THROW(WDX_SEVERITY_WDX, 0, u"Empty .cfg file");
    }
    // The buffer has no terminating zero, so its length is passed along explicitly.
    m_customValue = FromUtf8(std::string_view(buffer, got));
    log::Debug(kCategory, "Custom = '%s'", m_customValue);
}

// Returns the value or throws. The caller supplies the full XPath; the base application path is
// not added here.
Text CCapabilityManagerProxy::GetCapabilityValue(const Text& xpath,
                                                 const CapabilityQueryVariables& variables) {
    if (!m_capMan) {
        WDX_THROW(WDX_SEVERITY_WDX, 0, u"Invalid CapMan ptr");
    }
    log::Debug(kCategory, "Query CapMan for %s", xpath);
    Text id;
    Text value;
    int32_t returnCode = 0;
    HRESULT hr = m_capMan->GetCapabilityValue(id, xpath, variables, &value, &returnCode);
    if (FAILED(hr)) {
        log::Debug(kCategory, "Failed to get capability value '%s'. hr = 0x%08X, %s", xpath,
                   static_cast<uint32_t>(hr), ErrorText(hr));
        WDX_THROW(WDX_SEVERITY_WIN32, hr, FormatText("Failed to get capability value '%s'", xpath));
    }
    // The call worked but the query did not, for example because no node matched. The manager's
    // code is passed on in the exception, so a missing capability is never returned as an empty
    // text.
    if (returnCode != 0) {
        Text message = FormatText(
            "Failed to get Capability value for Id = '%s*, XPath = '%s'. CapMan return code %d", id,
            xpath, returnCode);
        log::Debug(kCategory, message);
        WDX_THROW(WDX_SEVERITY_WDX, returnCode, message);
    }
    return value;
}

}  // namespace halyard
