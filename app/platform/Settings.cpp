/*
 * Keeps one JSON object in memory, read once at construction and written out whole after a change.
 * The typed getters lock, check the type and return a copy; the variants with a fallback build on
 * them. The setters all end in store(), which changes the object and saves it under one lock, so
 * saves reach the disk in the order of the changes. The file writer at the end uses no settings
 * state and can be called by itself.
 */
#include "Settings.h"

#include "AppPaths.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace rv {

Settings::Settings(std::filesystem::path file) : file_(std::move(file)) {
    if (file_.empty()) return;
    std::ifstream in(file_, std::ios::binary);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    // With exceptions switched off, bad text gives a discarded value, which is no object. A valid
    // file holding, say, [1] is passed over too, so values_ stays an object, as the key lookups
    // need.
    nlohmann::json parsed = nlohmann::json::parse(ss.str(), nullptr, false);
    // A damaged file is ignored; the next save replaces it.
    if (parsed.is_object()) values_ = std::move(parsed);
}

Settings& Settings::shared() {
    static Settings settings(AppPaths::process().settingsFile());
    return settings;
}

bool Settings::has(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.contains(key);
}

std::optional<std::string> Settings::string(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> Settings::boolean(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::int64_t> Settings::integer(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    // A number written as 3.0 is held as floating point and counts as missing here.
    if (it == values_.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::optional<double> Settings::real(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    // Wider than integer(): a stored 2 is returned as 2.0.
    if (it == values_.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::string Settings::stringOr(const std::string& key, const std::string& fallback) const {
    // No lock is taken here, because string() locks the mutex itself and it isn't recursive.
    return string(key).value_or(fallback);
}
bool Settings::boolOr(const std::string& key, bool fallback) const { return boolean(key).value_or(fallback); }
std::int64_t Settings::intOr(const std::string& key, std::int64_t fallback) const {
    return integer(key).value_or(fallback);
}
double Settings::realOr(const std::string& key, double fallback) const { return real(key).value_or(fallback); }

bool Settings::set(const std::string& key, const std::string& value) { return store(key, value); }
bool Settings::set(const std::string& key, bool value) { return store(key, value); }
bool Settings::set(const std::string& key, std::int64_t value) { return store(key, value); }
bool Settings::set(const std::string& key, double value) { return store(key, value); }

bool Settings::remove(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An absent key is a success and causes no write.
    if (!values_.contains(key)) return true;
    values_.erase(key);
    return saveLocked();
}

bool Settings::store(const std::string& key, nlohmann::json value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates the key or overwrites it, whatever type it had. The lock is held through the disk
    // write, so readers wait for it too.
    values_[key] = std::move(value);
    return saveLocked();
}

// The caller must hold mutex_; locking here again would deadlock.
bool Settings::saveLocked() const {
    if (file_.empty()) return true;
    return writePrivateFileAtomically(file_, values_.dump(2) + "\n");
}

bool writePrivateFileAtomically(const std::filesystem::path& path, const std::string& bytes) {
    if (!AppPaths::makePrivateDir(path.parent_path())) return false;
    // The temporary file shares the target's folder because a rename can't cross file systems. For
    // settings.json the template is .settings.json.XXXXXX, and mkostemp puts the real name into
    // tmpl, which the rename and unlink below use.
    std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp makes the file 0600; O_CLOEXEC so no child inherits it.
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    bool ok = true;
    while (left > 0) {
        // One write may take only part: if 4096 of 5000 bytes go out, p moves on by 4096 and 904
        // are left for the next round.
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { ok = false; break; }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so that the final name doesn't come to stand for
    // contents still unwritten after a crash.
    if (ok && fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && std::rename(tmpl.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) ::unlink(tmpl.c_str());
    return ok;
}

}  // namespace rv
