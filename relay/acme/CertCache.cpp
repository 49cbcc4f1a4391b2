/*
 * Keeps keys and certificates as small files in one directory and converts between a combined PEM
 * text and its two parts. A write goes to a temporary name beside the target and is renamed over
 * it only after every earlier step succeeded. The temporary name is fixed, so two writes of the
 * same path must not overlap.
 */
#include "CertCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rv::acme {

CertCache::CertCache(std::string dir) : dir_(std::move(dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

std::string CertCache::accountKeyPath() const { return dir_ + "/account.key"; }

std::string CertCache::certificatePath(std::string_view host) const {
  return dir_ + "/" + std::string(host) + ".pem";
}

bool CertCache::ensureDir(std::string& error) const {
  // mkdir makes only the last component, so a missing parent is an error. EEXIST may also mean a
  // plain file, hence the stat.
  if (::mkdir(dir_.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    error = dir_ + ": not a directory";
    return false;
  }
  error = dir_ + ": " + std::strerror(errno);
  return false;
}

std::optional<std::string> CertCache::read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Tested before the end-of-file check, so a file one byte over 1 MiB is refused as well.
    if (n < 0 || out.size() > (1u << 20)) {  // a cache file is a few kilobytes
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool CertCache::writePrivate(const std::string& path, std::string_view content, std::string& error) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // The mode applies only to a file being created, which is why a leftover is unlinked first and
  // O_EXCL insists on a new one.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = tmp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == content.size();
  int err = ok ? 0 : EIO;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) ok = false, err = errno;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false, err = errno;
  if (ok) return true;
  error = path + ": " + std::strerror(err);
  ::unlink(tmp.c_str());
  return false;
}

CachedCertificate splitCertificateFile(std::string_view text) {
  CachedCertificate out;
  size_t cert = text.find("-----BEGIN CERTIFICATE-----");
  // Without a certificate marker the whole text becomes the key part and the chain stays empty.
  out.keyPem = std::string(text.substr(0, cert));
  if (cert != std::string_view::npos) out.chainPem = std::string(text.substr(cert));
  return out;
}

std::string joinCertificateFile(std::string_view keyPem, std::string_view chainPem) {
  std::string out(keyPem);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += chainPem;
  return out;
}

}  // namespace rv::acme
