/*
 * Turns items and capability records into blobs and back, with CXArchive holding the bytes in both
 * directions. Writers fill a local archive and hand over its buffer once everything is stored;
 * readers parse into a fresh object and move it to the caller only after the whole read succeeds.
 * A partly read object therefore never reaches the caller.
 */
#include "toolbox/XSerialization.h"

#include <new>
#include <stdexcept>

#include "toolbox/XArchive.h"

namespace halyard {

bool DoSerialize(const CXObject& item, Blob& blob) {
    blob.clear();
    try {
        CXArchive ar;
        ar.WriteInt32(item.GetType());
        item.StoreContent(ar);
        blob = ar.TakeBuffer();
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    // Both empty handlers, for exhausted memory and for a container asked to exceed its maximum
    // size, continue here. Other exceptions pass on to the caller.
    blob.clear();
    return false;
}

bool UndoSerialize(std::unique_ptr<CXObject>& item, const uint8_t* data, size_t size) {
    item.reset();
    CXArchive ar(data, size);
    int32_t type = 0;
    if (!ar.ReadInt32(type)) {
        return false;
    }
    // The type word decides which class is built, so it must be consumed before Serialize reads
    // the content from the same archive.
    std::unique_ptr<CXObject> read = CreateXObject(type);
    if (!read || !read->Serialize(ar)) {
        return false;
    }
    item = std::move(read);
    return true;
}

bool UndoSerialize(std::unique_ptr<CXObject>& item, const Blob& blob) {
    return UndoSerialize(item, blob.data(), blob.size());
}

bool UndoSerialize(std::unique_ptr<CXObjectCapabilities>& capabilities, const uint8_t* data,
                   size_t size) {
    capabilities.reset();
    CXArchive ar(data, size);
    auto read = std::make_unique<CXObjectCapabilities>();
    if (!read->Serialize(ar)) {
        return false;
    }
    capabilities = std::move(read);
    return true;
}

bool UndoSerialize(std::unique_ptr<CXObjectCapabilities>& capabilities, const Blob& blob) {
    return UndoSerialize(capabilities, blob.data(), blob.size());
}

bool DoSerialize(const CXObjectCapabilities& capabilities, Blob& blob) {
    blob.clear();
    try {
        CXArchive ar;
        // The order of these three calls is the order of the maps in the blob.
        CXObjectCapabilities::StoreMap(ar, capabilities.m_maxValueCount);
        CXObjectCapabilities::StoreMap(ar, capabilities.m_maxLength);
        CXObjectCapabilities::StoreMap(ar, capabilities.m_access);
        blob = ar.TakeBuffer();
        return true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    blob.clear();
    return false;
}

}  // namespace halyard
