// The certificate cache directory (<data>/certs) and its file layout:
//   account.key     the ACME account's private key (PEM, mode 0600)
//   <host>.pem      the host's private key, then its certificate chain (PEM, mode 0600)
// Files are replaced whole (temporary file, fsync, rename), so a crash leaves the old one.
// Blocking file work: callers run it off the io thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rv::acme {

class CertCache {
 public:
  explicit CertCache(std::string dir);

  const std::string& dir() const { return dir_; }
  std::string accountKeyPath() const;
  // host must already be a normalized DNS name (normalizeHostName).
  std::string certificatePath(std::string_view host) const;

  // Creates the directory (mode 0700) when missing.
  bool ensureDir(std::string& error) const;

  // The whole file, or nothing when it is missing or unreadable.
  static std::optional<std::string> read(const std::string& path);

  // Replaces path with content, mode 0600.
  static bool writePrivate(const std::string& path, std::string_view content, std::string& error);

 private:
  std::string dir_;
};

// Splits a <host>.pem text into its key part and its certificate part.
struct CachedCertificate {
  std::string keyPem;
  std::string chainPem;
};
CachedCertificate splitCertificateFile(std::string_view text);
std::string joinCertificateFile(std::string_view keyPem, std::string_view chainPem);

}  // namespace rv::acme
