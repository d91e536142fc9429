/*
 * Turns a received DevInf tree into a DevInfo and builds the tree in which the server describes
 * itself. ParseDevInf walks the children twice: first to gather the capabilities given at the top
 * level, then to read the data stores and hand those shared capabilities to a store that brought
 * none of its own. The nested and the flat capability layouts both end up as CtCap records, so
 * later readers need not know which one the client sent. Only a wrong root element is refused; a
 * store without a SourceRef is dropped without an error.
 */
#include "syncml/DevInf.h"

#include <cstdlib>

namespace halyard::syncml {

namespace {

// Strips one leading "./" and nothing more, so case and a trailing slash still count in a
// comparison.
std::string Bare(const std::string& uri) {
    return uri.rfind("./", 0) == 0 ? uri.substr(2) : uri;
}

// Reads plain decimal digits. Empty text, or a sign, space or unit among the digits, gives 0,
// which CtCapProperty takes as not said: "12k" sets no limit rather than 12.
int Number(const std::string& text) {
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || v > 1000000000) {
            return 0;
        }
        v = v * 10 + (c - '0');
    }
    return static_cast<int>(v);
}

// Accepts nullptr, so an optional element can be passed on unchecked; type and version are then
// empty.
MimeType ReadType(const SmlElement* e) {
    MimeType t;
    if (e != nullptr) {
        t.type = e->TextAt("CTType");
        t.version = e->TextAt("VerCT");
    }
    return t;
}

// A 1.2 CTCap: <CTType>, <VerCT>, then <Property> elements.
CtCap ReadCtCap12(const SmlElement& e) {
    CtCap cap;
    cap.contentType = ReadType(&e);
    for (const SmlElement& p : e.children) {
        if (p.name != "Property") {
            continue;
        }
        CtCapProperty prop;
        prop.name = p.TextAt("PropName");
        prop.maxOccur = Number(p.TextAt("MaxOccur"));
        prop.maxSize = Number(p.TextAt("MaxSize"));
        for (const SmlElement& param : p.children) {
            // Only the values of TYPE are kept, and the name must match in upper case.
            if (param.name == "PropParam" && param.TextAt("ParamName") == "TYPE") {
                for (const SmlElement& v : param.children) {
                    if (v.name == "ValEnum") {
                        prop.typeValues.push_back(v.text);
                    }
                }
            }
        }
        if (!prop.name.empty()) {
            cap.properties.push_back(std::move(prop));
        }
    }
    return cap;
}

// A 1.1 CTCap: a flat run of CTType, PropName, ValEnum, Size, ParamName ... for every type.
std::vector<CtCap> ReadCtCap11(const SmlElement& e) {
    std::vector<CtCap> caps;
    // True while the run is inside ParamName TYPE. In PropName TEL, Size 40, ParamName TYPE,
    // ValEnum HOME, Size 8, the 40 becomes the maxSize of TEL and HOME one of its TYPE values,
    // while the 8 is passed over because it belongs to the parameter.
    bool inParam = false;
    for (const SmlElement& c : e.children) {
        if (c.name == "CTType") {
            caps.emplace_back();
            caps.back().contentType.type = c.text;
            inParam = false;
        } else if (caps.empty()) {
            // Until the first CTType there is no record to attach to, and back() on an empty
            // vector is undefined. The test on properties below guards the second back() in the
            // same way.
            continue;
        } else if (c.name == "PropName") {
            CtCapProperty prop;
            prop.name = c.text;
            caps.back().properties.push_back(std::move(prop));
            inParam = false;
        } else if (caps.back().properties.empty()) {
            continue;
        } else if (c.name == "ParamName") {
            inParam = c.text == "TYPE";
        } else if (c.name == "ValEnum" && inParam) {
            caps.back().properties.back().typeValues.push_back(c.text);
        } else if (c.name == "Size" && !inParam) {
            caps.back().properties.back().maxSize = Number(c.text);
        }
    }
    return caps;
}

}  // namespace

// The first match wins. The pointer leads into dataStores and dies with any change to that vector.
const DataStoreInfo* DevInfo::FindStore(const std::string& uri) const {
    for (const DataStoreInfo& s : dataStores) {
        if (Bare(s.sourceRef) == Bare(uri)) {
            return &s;
        }
    }
    return nullptr;
}

bool ParseDevInf(const SmlElement& devInf, DevInfo* info, std::string* error) {
    if (devInf.name != "DevInf") {
        *error = "the device information is not a DevInf element";
        return false;
    }
    // Filled apart from *info and moved over at the end, so nothing from an earlier parse lingers
    // there.
    DevInfo out;
    out.verDTD = devInf.TextAt("VerDTD");
    out.manufacturer = devInf.TextAt("Man");
    out.model = devInf.TextAt("Mod");
    out.devId = devInf.TextAt("DevID");
    out.devType = devInf.TextAt("DevTyp");
    out.supportLargeObjs = devInf.Has("SupportLargeObjs");
    out.utc = devInf.Has("UTC");
    out.supportNumberOfChanges = devInf.Has("SupportNumberOfChanges");
    // Gathered before any store is read, since a top-level CTCap may follow the stores it applies
    // to.
    std::vector<CtCap> shared;
    for (const SmlElement& c : devInf.children) {
        if (c.name == "CTCap") {
            for (CtCap& cap : ReadCtCap11(c)) {
                shared.push_back(std::move(cap));
            }
        }
    }
    for (const SmlElement& c : devInf.children) {
        if (c.name != "DataStore") {
            continue;
        }
        DataStoreInfo store;
        store.sourceRef = c.TextAt("SourceRef");
        store.rxPref = ReadType(c.Child("Rx-Pref"));
        store.txPref = ReadType(c.Child("Tx-Pref"));
        for (const SmlElement& d : c.children) {
            if (d.name == "Rx") {
                store.rx.push_back(ReadType(&d));
            } else if (d.name == "Tx") {
                store.tx.push_back(ReadType(&d));
            } else if (d.name == "CTCap") {
                store.ctCaps.push_back(ReadCtCap12(d));
            }
        }
        // A store's own capabilities replace the shared ones entirely; the two are not merged. The
        // shared list is copied, not moved, because the next store may need it too.
        if (store.ctCaps.empty()) {
            store.ctCaps = shared;
        }
        if (!store.sourceRef.empty()) {
            out.dataStores.push_back(std::move(store));
        }
    }
    *info = std::move(out);
    return true;
}

SmlElement MakeServerDevInf(const std::string& version, const std::string& serverId,
                            const std::vector<ServerStore>& stores) {
    // Any version other than "1.1" gets the 1.2 form.
    const bool v11 = version == "1.1";
    SmlElement d("DevInf");
    d.Add("VerDTD", v11 ? "1.1" : "1.2");
    d.Add("Man", "Norvane");
    d.Add("Mod", "halyard-syncml");
    d.Add("OEM", "Tidewell");
    d.Add("FwV", "1.1.0");
    d.Add("SwV", "1.1.0");
    d.Add("HwV", "1.1.0");
    d.Add("DevID", serverId);
    d.Add("DevTyp", "server");
    d.Add("UTC");
    if (!v11) {
        d.Add("SupportLargeObjs");
        d.Add("SupportNumberOfChanges");
    }
    for (const ServerStore& s : stores) {
        SmlElement& ds = d.Add("DataStore");
        ds.Add("SourceRef", s.uri);
        ds.Add("DisplayName", s.uri);
        ds.Add("MaxGUIDSize", "64");
        // Writes the CTType and VerCT pair that ReadType reads back. The same formats are
        // announced for receiving and for sending.
        auto add = [&ds](const char* name, const MimeType& t) {
            SmlElement& e = ds.Add(name);
            e.Add("CTType", t.type);
            e.Add("VerCT", t.version);
        };
        add("Rx-Pref", s.preferred);
        for (const MimeType& t : s.others) {
            add("Rx", t);
        }
        add("Tx-Pref", s.preferred);
        for (const MimeType& t : s.others) {
            add("Tx", t);
        }
        SmlElement& cap = ds.Add("SyncCap");
        for (const char* type : {"1", "2", "5", "6"}) {
            cap.Add("SyncType", type);
        }
    }
    return d;
}

}  // namespace halyard::syncml
