// Owning smart pointers for GLib objects and values, so that every reference is released on every
// path.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace halyard {

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantUnref {
    void operator()(GVariant* p) const { g_variant_unref(p); }
};
struct GErrorFree {
    void operator()(GError* p) const { g_error_free(p); }
};
struct GMainContextUnref {
    void operator()(GMainContext* p) const { g_main_context_unref(p); }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;
using GCharPtr = std::unique_ptr<gchar, GFree>;

// Takes a new reference to a floating or owned GVariant.
inline GVariantPtr RefSink(GVariant* v) {
    return GVariantPtr(v ? g_variant_ref_sink(v) : nullptr);
}

}  // namespace halyard
