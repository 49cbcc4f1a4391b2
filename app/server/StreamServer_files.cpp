// File exchange: uploads from listeners, files the studio offers, and downloads.
#include "StreamServer.h"

#include "ControlChars.h"
#include "FileExchange.h"
#include "HttpHead.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kTooLarge[] = "{\"type\":\"file\",\"error\":\"That file is larger than 200 MB.\"}";
const char kBlocked[] =
    "{\"type\":\"file\",\"error\":\"Apps, installers and scripts cannot be sent.\"}";
const char kBusy[] =
    "{\"type\":\"file\",\"error\":\"The studio is receiving other files. Try again in a moment.\"}";
const char kCannotSave[] = "{\"type\":\"file\",\"error\":\"The studio could not save the file.\"}";
const char kFailed[] = "{\"type\":\"file\",\"error\":\"The transfer failed.\"}";

constexpr size_t kMaxOffers = 16;
constexpr size_t kMaxShared = 200;
constexpr int kMaxUploads = 3;
constexpr uint64_t kProgressEvery = 262144;
constexpr int kMaxCandidates = 499;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Moves the finished part file into place without ever replacing a file; file systems
// without RENAME_NOREPLACE get a hard link and an unlink instead.
int moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string StreamServer::placeFor(const std::string& name) {
  std::vector<std::string> folders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    folders = receiveFolders_;
  }
  size_t dot = name.rfind('.');
  if (dot == 0) dot = std::string::npos;
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) ::mkdir(folder.c_str(), 0755);
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::access(folder.c_str(), W_OK | X_OK) != 0) continue;
    for (int n = 1; n <= kMaxCandidates; ++n) {
      std::string candidate = folder + "/" + base + (n >= 2 ? " " + std::to_string(n) : "") + ext;
      if (!exists(candidate) && !exists(candidate + ".part")) return candidate;
    }
  }
  return {};
}

void StreamServer::shareFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (announceQueue_.size() < kMaxOffers) announceQueue_.push_back(path);
}

void StreamServer::announceFile(const std::string& path) {
  if (accountState.load() != 2) return;
  std::string name = FileExchange::cleanFileName(path);
  // Non-blocking, so that an offered FIFO or device cannot stall the loop.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  bool readable = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (fd >= 0) ::close(fd);
  if (!readable) {
    recordChat(true, "", "Could not read " + name + ".");
    return;
  }
  auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0) {
    recordChat(true, "", name + " is empty.");
    return;
  }
  if (size > FileExchange::kMaxFileBytes) {
    recordChat(true, "", name + " is larger than 200 MB, so it was not sent.");
    return;
  }
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    recordChat(true, "", "Could not read " + name + ".");
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  sharedFiles_.push_back(SharedFile{id, path, name, size});
  if (sharedFiles_.size() > kMaxShared) sharedFiles_.erase(sharedFiles_.begin());
  std::string msg = "{\"type\":\"chat\",\"from\":\"studio\",\"text\":\"" + jsonEscape(name) +
                    "\",\"file\":{\"id\":\"" + id + "\",\"size\":" + std::to_string(size) + "}}";
  sendToSoundPeers(msg);
  recordChat(true, "", fileLine(size, path, name));
}

void StreamServer::handleFileDownload(Conn& c, const std::string& target) {
  std::string path = HttpHead::path(target);
  std::string id = path.substr(6);  // after "/file/"
  size_t slash = id.find('/');
  if (slash != std::string::npos) id.erase(slash);
  const SharedFile* file = nullptr;
  for (const SharedFile& f : sharedFiles_) {
    if (f.id == id) file = &f;
  }
  if (!file || id.empty()) {
    reply(c, kNotFound);
    return;
  }
  // Regular files only, opened without blocking: the path may have become a FIFO.
  int fd = ::open(file->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != file->size) {
    if (fd >= 0) ::close(fd);
    reply(c, kNotFound);
    return;
  }
  c.output += FileExchange::downloadHead(file->name, file->size);
  c.settled = true;
  c.downloadFile = fd;
  c.downloadRemaining = file->size;
}

void StreamServer::fileReply(Conn& c, const std::string& json, bool close) {
  sendText(c, json);
  if (close) c.closeAfterFlush = true;
}

void StreamServer::beginUpload(Conn& c, const std::string&) {
  c.upload = true;
  c.settled = true;  // from here an upload that stops sending is closed after kUploadStallMs
  c.lastInput = nowMs();
}

void StreamServer::endUpload(Conn& c) {
  if (c.uploadFile >= 0) ::close(c.uploadFile);
  c.uploadFile = -1;
  if (!c.uploadPartial.empty()) ::unlink(c.uploadPartial.c_str());
  c.uploadPartial.clear();
}

void StreamServer::handleUpload(Conn& c) {
  size_t at = 0;
  WsFrame f;
  // A reply that closes stops the reading, so nothing behind it can undo the answer.
  while (!c.dead && !c.closeAfterFlush) {
    size_t used = 0;
    WsRead r = FileExchange::readUploadFrame(std::string_view(c.input).substr(at), f, used);
    if (r == WsRead::NeedMore) break;
    at += used;
    if (r == WsRead::Malformed) {
      endUpload(c);
      c.dead = true;
      break;
    }
    if (f.opcode == 9) {
      appendWsFrameHeader(c.output, 10, f.payload.size());
      c.output += f.payload;
    } else if (f.opcode == 1) {
      uploadText(c, f.payload);
    } else if (f.opcode == 2) {
      uploadData(c, f.payload);
    } else {
      endUpload(c);
      c.dead = true;
    }
  }
  if (c.dead || c.closeAfterFlush) {
    c.input.clear();
  } else {
    c.input.erase(0, at);
  }
}

void StreamServer::uploadText(Conn& c, const std::string& json) {
  if (c.uploadExpected > 0 || c.uploadFile >= 0) {
    endUpload(c);
    c.dead = true;
    return;
  }
  std::string raw;
  uint64_t size = 0;
  if (!jsonString(json, "name", raw) || !jsonNumber(json, "size", size) || size == 0) {
    c.dead = true;
    return;
  }
  std::string name = FileExchange::cleanFileName(raw);
  if (size > FileExchange::kMaxFileBytes) return fileReply(c, kTooLarge, true);
  if (FileExchange::blockedFile(name)) return fileReply(c, kBlocked, true);
  int open = 0;
  for (const Conn& o : conns_) {
    if (&o != &c && !o.dead && o.uploadFile >= 0) ++open;
  }
  if (open >= kMaxUploads) return fileReply(c, kBusy, true);
  std::string final = placeFor(name);
  if (final.empty()) return fileReply(c, kCannotSave, true);
  std::string partial = final + ".part";
  // A new file only, never through a link, and never executable.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fileReply(c, kCannotSave, true);
  std::string who;
  jsonString(json, "who", who);
  who = blankControls(utf8Clip(utf8Clean(who), 24));
  c.uploadFile = fd;
  c.uploadName = name;
  c.uploadSender = who.empty() ? "Guest" : who;
  c.uploadFinal = final;
  c.uploadPartial = partial;
  c.uploadExpected = size;
  c.uploadReceived = 0;
  c.uploadReported = 0;
  fileReply(c, "{\"type\":\"file\",\"ready\":true}", false);
}

void StreamServer::uploadData(Conn& c, const std::string& data) {
  if (c.uploadFile < 0) {
    c.dead = true;
    return;
  }
  bool fits = c.uploadReceived + data.size() <= c.uploadExpected;
  ssize_t wrote = 0;
  if (fits) {
    do {
      wrote = ::write(c.uploadFile, data.data(), data.size());
    } while (wrote < 0 && errno == EINTR);
  }
  if (!fits || wrote != static_cast<ssize_t>(data.size())) {
    endUpload(c);
    return fileReply(c, kFailed, true);
  }
  c.uploadReceived += data.size();
  if (c.uploadReceived < c.uploadExpected) {
    if (c.uploadReceived - c.uploadReported >= kProgressEvery) {
      c.uploadReported = c.uploadReceived;
      fileReply(c, "{\"type\":\"file\",\"got\":" + std::to_string(c.uploadReceived) + "}", false);
    }
    return;
  }
  ::close(c.uploadFile);
  c.uploadFile = -1;
  // Another writer may have taken the chosen name meanwhile: then pick the next free one.
  int err = moveNoReplace(c.uploadPartial, c.uploadFinal);
  for (int tries = 0; err == EEXIST && tries < 3; ++tries) {
    std::string other = placeFor(c.uploadName);
    if (other.empty()) break;
    c.uploadFinal = other;
    err = moveNoReplace(c.uploadPartial, c.uploadFinal);
  }
  if (err != 0) {
    endUpload(c);
    return fileReply(c, kCannotSave, true);
  }
  c.uploadPartial.clear();
  recordChat(false, c.uploadSender, fileLine(c.uploadExpected, c.uploadFinal, c.uploadName));
  events_.onFileReceived(c.uploadSender, c.uploadName, c.uploadFinal);
  fileReply(c, "{\"type\":\"file\",\"done\":true}", true);
}
