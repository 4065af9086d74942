// Owning handles for what GLib, GIO and libsoup hand over: each releases its
// object with the call that object needs when it goes out of scope.
#ifndef BRENLO_WEB_GLIB_HANDLES_H
#define BRENLO_WEB_GLIB_HANDLES_H

#include <glib-object.h>

#include <memory>

// unique_ptr calls its deleter only for a non-null pointer, so a handle may hold the null that a
// GLib call returns on failure, and none of these deleters has to test for it.
struct GFreeDeleter {
  void operator()(gpointer data) const { g_free(data); }
};
// Gives up one reference, and the object lives on while others hold theirs. A handle must
// therefore be given a reference of its own, not a borrowed pointer.
struct GObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct GDateTimeDeleter {
  void operator()(GDateTime* time) const { g_date_time_unref(time); }
};
struct GTimeZoneDeleter {
  void operator()(GTimeZone* zone) const { g_time_zone_unref(zone); }
};
struct GBytesDeleter {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct GMainLoopDeleter {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
struct GHashTableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

using GText = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using DateTime = std::unique_ptr<GDateTime, GDateTimeDeleter>;
using TimeZone = std::unique_ptr<GTimeZone, GTimeZoneDeleter>;
using Bytes = std::unique_ptr<GBytes, GBytesDeleter>;
using MainLoop = std::unique_ptr<GMainLoop, GMainLoopDeleter>;
using HashTable = std::unique_ptr<GHashTable, GHashTableDeleter>;
// One deleter serves every GObject type, since g_object_unref takes an untyped pointer.
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

#endif
