/*
 * Looks up, replaces and clears passwords through libsecret, but first asks the session bus
 * whether the service's name has an owner. Both store methods begin with that check, so without a
 * running service a lookup gives nothing and a change gives false. Service and account together
 * form the search key, while the label is only text to show. The calls are synchronous: the
 * calling thread waits for the answer.
 */
#include "SecretStore.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace rv {
namespace {

const SecretSchema* schema() {
    // Static, so the pointer handed to libsecret stays valid for the whole process. The entry with
    // the null name ends the attribute list.
    static const SecretSchema s = {
        "org.ruvostream.Password",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Whether a Secret Service runs now. Asking the bus instead of calling libsecret directly
// keeps D-Bus activation from starting a keyring daemon that would wait on an unlock prompt,
// and keeps GLib from autolaunching a bus when the session has none.
bool serviceRunning() {
    // An address in the environment is enough to go on. Otherwise a socket named bus must exist in
    // the runtime folder, for example /run/user/1000/bus; with neither, the answer is false before
    // GLib is asked.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        struct stat st {};
        if (!runtime || !*runtime) return false;
        if (::stat((std::string(runtime) + "/bus").c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // NameHasOwner only asks and starts nothing. The wait is limited to 2000 ms, and a failed call
    // leaves reply null, which counts as not running.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, &error);
    bool owned = false;
    if (reply) {
        // g_variant_get writes a gboolean, which is as wide as an int, so it can't be given the
        // address of a bool.
        gboolean b = FALSE;
        g_variant_get(reply, "(b)", &b);
        owned = b;
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return owned;
}

class SecretServiceStore final : public SecretStore {
public:
    std::optional<std::string> find(const std::string& service, const std::string& account) override {
        if (!serviceRunning()) return std::nullopt;
        GError* error = nullptr;
        // The attributes are name and value pairs ended by a null. A password that isn't there
        // gives null without an error, so both cases end as nullopt below.
        gchar* pw = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
        g_clear_error(&error);
        if (!pw) return std::nullopt;
        std::string out(pw);
        // The string from libsecret is ours to release, and must go back through its own function,
        // which clears the memory first.
        secret_password_free(pw);
        return out;
    }

    bool replace(const std::string& service, const std::string& account, const std::string& label,
                 const std::optional<std::string>& password) override {
        if (!serviceRunning()) return false;
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                   account.c_str(), nullptr);
        // The clear call also returns false when nothing matched, so only the error tells a
        // failure from an empty store.
        if (error) {
            g_clear_error(&error);
            return false;
        }
        if (!password) return true;
        // Reached only after the clear succeeded, so a false from here means the earlier password
        // is already gone.
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 password->c_str(), nullptr, &error, "service", service.c_str(),
                                                 "account", account.c_str(), nullptr);
        g_clear_error(&error);
        return ok;
    }
};

}  // namespace

std::unique_ptr<SecretStore> makeSecretServiceStore() { return std::make_unique<SecretServiceStore>(); }

}  // namespace rv
