// Device information (SyncML DevInf 1.1 and 1.2): what the client says about itself in its Put of
// ./devinf11 or ./devinf12 (or its Results to the server's Get), and the server's own.
#pragma once

#include <string>
#include <vector>

#include "syncml/SmlTree.h"

namespace halyard::syncml {

struct MimeType {
    std::string type, version;  // "text/vcard", "3.0"
};

// One property of a CTCap: its name, how often it may occur (0: unbounded or not said), its
// largest size in bytes (0: not said) and the TYPE values it knows.
struct CtCapProperty {
    std::string name;
    int maxOccur = 0;
    int maxSize = 0;
    std::vector<std::string> typeValues;
};

struct CtCap {
    MimeType contentType;
    std::vector<CtCapProperty> properties;
};

struct DataStoreInfo {
    std::string sourceRef;  // the client's database URI, "./contacts"
    MimeType rxPref, txPref;
    std::vector<MimeType> rx, tx;
    std::vector<CtCap> ctCaps;  // 1.2: per data store; 1.1 capabilities are copied to each
};

struct DevInfo {
    std::string verDTD, manufacturer, model, devId, devType;
    bool supportLargeObjs = false, utc = false, supportNumberOfChanges = false;
    std::vector<DataStoreInfo> dataStores;

    // The data store whose SourceRef names `uri` ("./contacts" and "contacts" alike); nullptr.
    const DataStoreInfo* FindStore(const std::string& uri) const;
};

// Reads a <DevInf> element. False with a reason when it is not one.
bool ParseDevInf(const SmlElement& devInf, DevInfo* info, std::string* error);

// The server's own data stores and their formats.
struct ServerStore {
    std::string uri;  // "contacts"
    MimeType preferred;
    std::vector<MimeType> others;
};

SmlElement MakeServerDevInf(const std::string& version, const std::string& serverId,
                            const std::vector<ServerStore>& stores);

}  // namespace halyard::syncml
