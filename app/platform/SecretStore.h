// The keychain: passwords kept by the desktop's Secret Service, found by a service name and
// an account name. Without a Secret Service nothing is kept anywhere else.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace rv {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The password stored for (service, account); none when there is none or on any error.
    virtual std::optional<std::string> find(const std::string& service, const std::string& account) = 0;
    // Removes every password stored for (service, account), then, when password is given,
    // stores it with the label. False when the store could not be changed.
    virtual bool replace(const std::string& service, const std::string& account, const std::string& label,
                         const std::optional<std::string>& password) = 0;
};

// The Secret Service on the D-Bus session bus (libsecret). When no process owns the
// service's bus name it is not started on demand: every call fails at once.
std::unique_ptr<SecretStore> makeSecretServiceStore();

}  // namespace rv
