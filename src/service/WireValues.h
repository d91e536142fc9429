// Conversions between the engine's values and GVariant values on the wire: texts are UTF-8 on the
// wire and UTF-16 inside, blobs are "ay".
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/Text.h"

namespace halyard::bus {

// The longest array the bus carries (2^26 bytes). A connection that sends a longer one is
// dropped by the bus, so a longer blob is refused before it is sent.
inline constexpr size_t kMaxBlobSize = size_t{1} << 26;
inline bool BlobFitsTheBus(const Blob& blob) {
    return blob.size() <= kMaxBlobSize;
}

// The most bytes of items that one message of a batch carries: long batches are split into
// messages of this size, well under the bus's limits.
inline constexpr size_t kMaxBatchBytes = size_t{8} << 20;

// A new floating "ay" holding a copy of the bytes.
inline GVariant* BlobToVariant(const Blob& blob) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, blob.data(), blob.size(), 1);
}

// The bytes of an "ay" value (an empty blob for any other type).
inline Blob BlobFromVariant(GVariant* value) {
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING)) {
        return {};
    }
    gsize size = 0;
    const auto* data =
        static_cast<const uint8_t*>(g_variant_get_fixed_array(value, &size, sizeof(uint8_t)));
    return Blob(data, data + size);
}

// A new floating "s" holding the text in UTF-8.
inline GVariant* TextToVariant(const Text& text) {
    return g_variant_new_string(ToUtf8(text).c_str());
}

// A new floating "as" holding the texts in UTF-8.
inline GVariant* TextsToVariant(const std::vector<Text>& texts) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
    for (const Text& t : texts) {
        g_variant_builder_add(&builder, "s", ToUtf8(t).c_str());
    }
    return g_variant_builder_end(&builder);
}

inline std::vector<Text> TextsFromVariant(GVariant* value) {
    std::vector<Text> texts;
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        return texts;
    }
    gsize n = g_variant_n_children(value);
    texts.reserve(n);
    for (gsize i = 0; i < n; ++i) {
        const char* s = nullptr;
        g_variant_get_child(value, i, "&s", &s);
        texts.push_back(FromUtf8(s));
    }
    return texts;
}

// The batches of the batch methods: "aay" items, "ai" statuses and results.
inline GVariant* BlobsToVariant(const std::vector<Blob>& blobs) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("aay"));
    for (const Blob& blob : blobs) {
        g_variant_builder_add_value(&builder, BlobToVariant(blob));
    }
    return g_variant_builder_end(&builder);
}

inline std::vector<Blob> BlobsFromVariant(GVariant* value) {
    std::vector<Blob> blobs;
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE("aay"))) {
        return blobs;
    }
    const gsize n = g_variant_n_children(value);
    blobs.reserve(n);
    for (gsize i = 0; i < n; ++i) {
        GVariant* child = g_variant_get_child_value(value, i);
        blobs.push_back(BlobFromVariant(child));
        g_variant_unref(child);
    }
    return blobs;
}

template <class Int>
GVariant* IntsToVariant(const std::vector<Int>& values) {
    std::vector<int32_t> wire(values.begin(), values.end());
    return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, wire.data(), wire.size(),
                                     sizeof(int32_t));
}

inline std::vector<int32_t> IntsFromVariant(GVariant* value) {
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE("ai"))) {
        return {};
    }
    gsize size = 0;
    const auto* data =
        static_cast<const int32_t*>(g_variant_get_fixed_array(value, &size, sizeof(int32_t)));
    return std::vector<int32_t>(data, data + size);
}

}  // namespace halyard::bus
