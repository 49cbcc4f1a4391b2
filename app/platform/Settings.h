// The app's user defaults: typed values under string keys, kept in one JSON file that is
// private to the user (0600 from its first byte, written whole through a temporary file and
// a rename). Every setter saves at once. Callable from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace rv {

class Settings {
public:
    // file empty: values live in memory only (nothing is ever written).
    explicit Settings(std::filesystem::path file = {});

    // The process's settings, at AppPaths::process().settingsFile(); made on first use.
    static Settings& shared();

    bool has(const std::string& key) const;
    // A value of another type than asked for counts as missing.
    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;
    std::optional<double> real(const std::string& key) const;

    std::string stringOr(const std::string& key, const std::string& fallback) const;
    bool boolOr(const std::string& key, bool fallback) const;
    std::int64_t intOr(const std::string& key, std::int64_t fallback) const;
    double realOr(const std::string& key, double fallback) const;

    // False when the file could not be written (the value is kept in memory all the same).
    bool set(const std::string& key, const std::string& value);
    bool set(const std::string& key, const char* value) { return set(key, std::string(value)); }
    bool set(const std::string& key, bool value);
    bool set(const std::string& key, std::int64_t value);
    bool set(const std::string& key, int value) { return set(key, static_cast<std::int64_t>(value)); }
    bool set(const std::string& key, double value);
    bool remove(const std::string& key);

    const std::filesystem::path& file() const { return file_; }

private:
    bool store(const std::string& key, nlohmann::json value);
    bool saveLocked() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();
};

// Writes bytes to path through a temporary file made 0600 in the same folder, then renames it
// over path. The folder is created 0700 when missing. False on any failure (path unchanged).
bool writePrivateFileAtomically(const std::filesystem::path& path, const std::string& bytes);

}  // namespace rv
