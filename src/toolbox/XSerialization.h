// The blob forms of items and capability records, as the clients exchange them with the engine
// (docs/blob-format.md describes the bytes). Nothing is logged on failure: callers log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/Text.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"

namespace halyard {

// Writes the item blob (object type word, then the item's content). On success `blob` holds
// exactly the blob's bytes and the result is true; when memory runs out the result is false and
// `blob` is empty.
bool DoSerialize(const CXObject& item, Blob& blob);

// Reads an item blob. `item` is reset first; on success it owns the new item (status 200) and
// the result is true. A blob that is truncated, has a text running past its end, a 64-bit text
// length of 2^31 or more, or an unknown object type word gives false and no item. Bytes after
// the attributes map are ignored. The caller's bytes are only read.
bool UndoSerialize(std::unique_ptr<CXObject>& item, const uint8_t* data, size_t size);
bool UndoSerialize(std::unique_ptr<CXObject>& item, const Blob& blob);

// Reads a capability blob (three maps, no type word) into a new record; false and no record
// when the blob is truncated.
bool UndoSerialize(std::unique_ptr<CXObjectCapabilities>& capabilities, const uint8_t* data,
                   size_t size);
bool UndoSerialize(std::unique_ptr<CXObjectCapabilities>& capabilities, const Blob& blob);

// Writes a capability blob, for clients and tools (the engine only reads them).
bool DoSerialize(const CXObjectCapabilities& capabilities, Blob& blob);

}  // namespace halyard
