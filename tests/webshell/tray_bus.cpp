/*
 * Reads and drives a status-notifier tray over the session bus the way a tray host would, using
 * blocking GDBus calls. find_tray gathers candidate connection names (the one given, or else every
 * unique name the bus daemon lists apart from this process's own), then tray_of asks each for the
 * item's Title and IconName properties and the top-level entries of its menu layout, stopping at
 * the first that answers. click_tray_item sends a menu "clicked" event for the entry whose label
 * matches. The public functions take a session-bus reference when they need one and release it
 * before returning; a failure leaves its reason in *why.
 */
#include "tray_bus.hpp"

#include <gio/gio.h>

namespace kavlion::webshell::testing {
namespace {

constexpr const char* ITEM_PATH = "/org/ayatana/NotificationItem/kavlion";
constexpr const char* MENU_PATH = "/org/ayatana/NotificationItem/kavlion/Menu";
// Timeout for each call, so a connection that never answers fails after five seconds instead of
// hanging the test.
constexpr int CALL_LIMIT_MS = 5000;

// Returns a new reference to the session connection, or null; the error is dropped, so callers
// check for null and unref what they get.
GDBusConnection* bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

// Makes one synchronous call and returns the reply tuple, which the caller owns and must unref. A
// floating args variant is consumed by the call. On failure it returns null and writes the error
// message, or "no reply", to *why.
GVariant* call(GDBusConnection* connection, const std::string& name, const char* path,
               const char* interface, const char* method, GVariant* args, std::string* why) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, name.c_str(), path, interface,
                                                  method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  CALL_LIMIT_MS, nullptr, &error);
    if (!reply) {
        *why = error ? error->message : "no reply";
        if (error) g_error_free(error);
    }
    return reply;
}

// Reads one StatusNotifierItem property through Properties.Get. Only a failed call gives nullopt;
// a value that is not a string gives an empty string.
std::optional<std::string> item_property(GDBusConnection* connection, const std::string& name,
                                         const char* property, std::string* why) {
    GVariant* reply = call(connection, name, ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), why);
    if (!reply) return std::nullopt;
    GVariant* boxed = nullptr;
    // The "(v)" reply unpacks to a new reference to the boxed value, released below together with
    // the reply.
    g_variant_get(reply, "(v)", &boxed);
    std::string text = g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING)
                           ? g_variant_get_string(boxed, nullptr)
                           : "";
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return text;
}

// Title is required: if it fails, this name is taken to export no tray and the caller moves on.
// IconName may fail and is left empty.
std::optional<TrayOnBus> tray_of(GDBusConnection* connection, const std::string& name,
                                 std::string* why) {
    TrayOnBus tray;
    tray.bus_name = name;
    auto title = item_property(connection, name, "Title", why);
    if (!title) return std::nullopt;
    tray.title = *title;
    tray.icon_name = item_property(connection, name, "IconName", why).value_or("");
    // Asks for the layout from the root item 0; depth -1 and the empty property list ask for every
    // level and every property.
    GVariant* reply =
        call(connection, name, MENU_PATH, "com.canonical.dbusmenu", "GetLayout",
             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), why);
    if (!reply) return std::nullopt;
    guint revision = 0;
    GVariant* layout = nullptr;
    // The layout is (id, properties, children), and each child is a variant boxing the same
    // structure. Only index 2 is walked, so only top-level entries are collected.
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        g_variant_get_child(child, 0, "i", &id);
        GVariant* props = g_variant_get_child_value(child, 1);
        const char* label = nullptr;
        std::string text;
        // "&s" borrows the label from props, so it is copied before props is released. An entry
        // without a label is still added with empty text, keeping items in menu order.
        if (g_variant_lookup(props, "label", "&s", &label)) text = label;
        tray.items.emplace_back(id, text);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return tray;
}

}  // namespace

// Gives an empty string when there is no session bus.
std::string own_bus_name() {
    GDBusConnection* connection = bus();
    std::string name = connection ? g_dbus_connection_get_unique_name(connection) : "";
    if (connection) g_object_unref(connection);
    return name;
}

std::optional<TrayOnBus> find_tray(const std::string& bus_name, std::string* why) {
    GDBusConnection* connection = bus();
    if (!connection) {
        *why = "no session bus";
        return std::nullopt;
    }
    std::vector<std::string> names;
    // An explicit name is the only candidate and is tried without listing the bus.
    if (!bus_name.empty()) {
        names.push_back(bus_name);
    } else {
        GVariant* reply = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ListNames", nullptr, why);
        if (reply) {
            GVariantIter* iter = nullptr;
            const char* name = nullptr;
            g_variant_get(reply, "(as)", &iter);
            const std::string own = g_dbus_connection_get_unique_name(connection);
            while (g_variant_iter_loop(iter, "&s", &name)) {
                // Only unique names (starting with ':') are kept, because every well-known name is
                // owned by one of them. This process's own connection is left out.
                if (name[0] == ':' && own != name) names.emplace_back(name);
            }
            g_variant_iter_free(iter);
            g_variant_unref(reply);
        }
    }
    std::optional<TrayOnBus> found;
    // Candidates are tried in ListNames order and the first tray wins; *why keeps the reason from
    // the last failure. With no candidates, found stays empty.
    for (const std::string& name : names) {
        found = tray_of(connection, name, why);
        if (found) break;
    }
    g_object_unref(connection);
    return found;
}

bool click_tray_item(const TrayOnBus& tray, const std::string& label, std::string* why) {
    // Only the first item with exactly this label is clicked, and the bus is fetched only once a
    // match is found.
    for (const auto& [id, text] : tray.items) {
        if (text != label) continue;
        GDBusConnection* connection = bus();
        if (!connection) {
            *why = "no session bus";
            return false;
        }
        // The dbusmenu Event arguments are the item id, the event name, a boxed int32 0 as data,
        // and timestamp 0.
        GVariant* reply = call(connection, tray.bus_name, MENU_PATH, "com.canonical.dbusmenu",
                               "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                               why);
        g_object_unref(connection);
        if (!reply) return false;
        g_variant_unref(reply);
        return true;
    }
    *why = "no tray item " + label;
    return false;
}

}  // namespace kavlion::webshell::testing
