/*
 * Moves files between the studio and its listeners in steps small enough for a server loop to
 * interleave. An offer records a path and size under a random id; startDownload looks that id up
 * and opens the file again, and continueDownload is then called until it returns false. An upload
 * starts with one text message that creates a ".part" file, and data messages fill it until the
 * announced size is reached and it moves to its final name. Progress lives in the connection's
 * Transfer, so a refused or broken exchange touches no other connection.
 */
#include "FileExchange.h"

#include "ControlChars.h"
#include "FileRules.h"
#include "JsonText.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace {

const char kTooLarge[] = "{\"type\":\"file\",\"error\":\"That file is larger than 200 MB.\"}";
const char kBlocked[] =
    "{\"type\":\"file\",\"error\":\"Apps, installers and scripts cannot be sent.\"}";
const char kBusy[] =
    "{\"type\":\"file\",\"error\":\"The studio is receiving other files. Try again in a moment.\"}";
const char kCannotSave[] = "{\"type\":\"file\",\"error\":\"The studio could not save the file.\"}";
const char kFailed[] = "{\"type\":\"file\",\"error\":\"The transfer failed.\"}";

constexpr int kMaxCandidates = 499;

// A name counts as free only when lstat reports ENOENT. A dangling link or a failed lookup counts
// as taken.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Moves the finished part file into place without ever replacing a file; file systems
// without RENAME_NOREPLACE get a hard link and an unlink instead.
int moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean the flag is unsupported. link also fails with EEXIST on a taken
  // name, so uploadData can retry on one code whichever way was used.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

FileExchange::Reply answer(const char* json, bool close) { return {json, close, false, false}; }

}  // namespace

void FileExchange::setReceiveFolders(std::vector<std::string> folders) {
  std::lock_guard<std::mutex> lock(foldersMutex_);
  receiveFolders_ = std::move(folders);
}

std::string FileExchange::placeFor(const std::string& name) {
  std::vector<std::string> folders;
  {
    // The list is copied so that the lock is not held during the file system calls below.
    std::lock_guard<std::mutex> lock(foldersMutex_);
    folders = receiveFolders_;
  }
  size_t dot = name.rfind('.');
  // A dot in first place starts no extension. Otherwise the last dot splits the name: "mix.tar.gz"
  // gives "mix.tar" and ".gz", so its second candidate is "mix.tar 2.gz".
  if (dot == 0) dot = std::string::npos;
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    struct stat st;
    // Only the last path level is made. With a missing parent mkdir fails, and the next stat skips
    // the folder.
    if (::stat(folder.c_str(), &st) != 0 && errno == ENOENT) ::mkdir(folder.c_str(), 0755);
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::access(folder.c_str(), W_OK | X_OK) != 0) continue;
    // Tries "take.wav", then "take 2.wav" up to "take 499.wav". The ".part" name must be free too,
    // so an upload in progress keeps its final name reserved.
    for (int n = 1; n <= kMaxCandidates; ++n) {
      std::string candidate = folder + "/" + base + (n >= 2 ? " " + std::to_string(n) : "") + ext;
      if (!exists(candidate) && !exists(candidate + ".part")) return candidate;
    }
  }
  return {};
}

// The returned pointer points into shared_ and holds only until the next offer, which may move or
// erase entries.
const FileExchange::SharedFile* FileExchange::offer(const std::string& path, std::string& why) {
  std::string name = FileRules::cleanFileName(path);
  // Non-blocking, so that an offered FIFO or device cannot stall the loop.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  // The check uses the opened descriptor, so it describes the file that was really opened. st is
  // filled whenever readable is true.
  bool readable = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (fd >= 0) ::close(fd);
  if (!readable) {
    why = "Could not read " + name + ".";
    return nullptr;
  }
  auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0) {
    why = name + " is empty.";
    return nullptr;
  }
  if (size > FileRules::kMaxFileBytes) {
    why = name + " is larger than 200 MB, so it was not sent.";
    return nullptr;
  }
  unsigned char bytes[16];
  // The id is 16 random bytes written as 32 hex digits, and it is all a download request needs to
  // name the file.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    why = "Could not read " + name + ".";
    return nullptr;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  shared_.push_back(SharedFile{id, path, name, size});
  // Dropping the oldest entry does not disturb a download already under way, which has its own
  // descriptor and byte count.
  if (shared_.size() > kMaxShared) shared_.erase(shared_.begin());
  return &shared_.back();
}

bool FileExchange::startDownload(Transfer& t, const std::string& id, std::string& head) {
  const SharedFile* file = nullptr;
  for (const SharedFile& f : shared_) {
    if (f.id == id) file = &f;
  }
  if (!file || id.empty()) return false;
  // Regular files only, opened without blocking: the path may have become a FIFO.
  int fd = ::open(file->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  // The size must still match because the head promises the offered size as its Content-Length.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != file->size) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  head = FileRules::downloadHead(file->name, file->size);
  t.downloadFile = fd;
  t.downloadRemaining = file->size;
  return true;
}

// With 100 bytes left and a limit of 64, the first call appends 64 and returns true; the second
// appends 36, closes the file and returns false with complete set.
bool FileExchange::continueDownload(Transfer& t, std::string& output, size_t most, bool& complete) {
  if (t.downloadFile < 0) {
    complete = t.downloadRemaining == 0;
    return false;
  }
  // The minimum is taken in 64 bits before narrowing. The buffer is shared by all downloads, so
  // its content means nothing after the call.
  size_t want = static_cast<size_t>(std::min<uint64_t>(t.downloadRemaining, most));
  if (buffer_.size() < want) buffer_.resize(want);
  // A result of 0 or less ends the transfer below, so `most` must be above 0 while bytes remain.
  ssize_t got = want > 0 ? ::read(t.downloadFile, buffer_.data(), want) : 0;
  if (got > 0) {
    output.append(buffer_.data(), static_cast<size_t>(got));
    t.downloadRemaining -= static_cast<uint64_t>(got);
  }
  if (got > 0 && t.downloadRemaining > 0) return true;
  ::close(t.downloadFile);
  t.downloadFile = -1;
  // A file that shrank while it was sent cannot fill the promised length.
  complete = t.downloadRemaining == 0;
  return false;
}

FileExchange::Reply FileExchange::uploadText(Transfer& t, const std::string& json, int openUploads) {
  Reply drop;
  drop.drop = true;
  // uploadExpected stays set after an upload ends, so a connection can announce one file only. A
  // second announcement aborts an unfinished upload but leaves a finished file alone, because its
  // part path is already cleared.
  if (t.uploadExpected > 0 || t.uploadFile >= 0) {
    endUpload(t);
    return drop;
  }
  std::string raw;
  uint64_t size = 0;
  // A size of 0 is dropped here because completion is only noticed when data arrives.
  if (!jsonString(json, "name", raw) || !jsonNumber(json, "size", size) || size == 0) return drop;
  std::string name = FileRules::cleanFileName(raw);
  // The refusals come before placeFor, so a refused file creates neither a folder nor a part file.
  // This limit also keeps the byte sums in uploadData far from overflow.
  if (size > FileRules::kMaxFileBytes) return answer(kTooLarge, true);
  if (FileRules::blockedFile(name)) return answer(kBlocked, true);
  if (openUploads >= kMaxUploads) return answer(kBusy, true);
  std::string final = placeFor(name);
  if (final.empty()) return answer(kCannotSave, true);
  std::string partial = final + ".part";
  // A new file only, never through a link, and never executable.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return answer(kCannotSave, true);
  std::string who;
  jsonString(json, "who", who);
  // Blanking swaps one byte for one space, so the text stays within the 24 bytes it was clipped
  // to.
  who = blankControls(utf8Clip(utf8Clean(who), 24));
  // The transfer is filled in only once the part file is open; the refusals above leave it
  // untouched.
  t.uploadFile = fd;
  t.uploadName = name;
  t.uploadSender = who.empty() ? "Guest" : who;
  t.uploadFinal = final;
  t.uploadPartial = partial;
  t.uploadExpected = size;
  t.uploadReceived = 0;
  t.uploadReported = 0;
  return answer("{\"type\":\"file\",\"ready\":true}", false);
}

FileExchange::Reply FileExchange::uploadData(Transfer& t, const std::string& data) {
  if (t.uploadFile < 0) {
    Reply drop;
    drop.drop = true;
    return drop;
  }
  // A message that would overrun is refused whole, before any write: with 100 expected and 90
  // received, 20 more bytes end the upload.
  bool fits = t.uploadReceived + data.size() <= t.uploadExpected;
  ssize_t wrote = 0;
  if (fits) {
    do {
      wrote = ::write(t.uploadFile, data.data(), data.size());
    } while (wrote < 0 && errno == EINTR);
  }
  // A short write, as on a full disk, counts as a failure and is not continued.
  if (!fits || wrote != static_cast<ssize_t>(data.size())) {
    endUpload(t);
    return answer(kFailed, true);
  }
  t.uploadReceived += data.size();
  if (t.uploadReceived < t.uploadExpected) {
    Reply progress;
    // With messages of 49152 bytes, five make 245760 and stay silent; the sixth makes 294912 and
    // is reported. The last message is answered with "done" instead.
    if (t.uploadReceived - t.uploadReported >= kProgressEvery) {
      t.uploadReported = t.uploadReceived;
      progress.json = "{\"type\":\"file\",\"got\":" + std::to_string(t.uploadReceived) + "}";
    }
    return progress;
  }
  ::close(t.uploadFile);
  // Cleared before the move so that endUpload, if the move fails, does not close the descriptor
  // twice.
  t.uploadFile = -1;
  // Another writer may have taken the chosen name meanwhile: then pick the next free one.
  int err = moveNoReplace(t.uploadPartial, t.uploadFinal);
  // The upload's own ".part" file still exists here, so placeFor passes over the old name and
  // finds another. Errors other than EEXIST are not retried.
  for (int tries = 0; err == EEXIST && tries < 3; ++tries) {
    std::string other = placeFor(t.uploadName);
    if (other.empty()) break;
    t.uploadFinal = other;
    err = moveNoReplace(t.uploadPartial, t.uploadFinal);
  }
  if (err != 0) {
    endUpload(t);
    return answer(kCannotSave, true);
  }
  // The part name is free again and another upload may take it, so a later endUpload must not
  // unlink it.
  t.uploadPartial.clear();
  Reply done = answer("{\"type\":\"file\",\"done\":true}", true);
  done.saved = true;
  return done;
}

// May be called again, or after a completed upload: a closed descriptor and an empty part path
// make it do nothing.
void FileExchange::endUpload(Transfer& t) {
  if (t.uploadFile >= 0) ::close(t.uploadFile);
  t.uploadFile = -1;
  if (!t.uploadPartial.empty()) ::unlink(t.uploadPartial.c_str());
  t.uploadPartial.clear();
}

void FileExchange::close(Transfer& t) {
  // An open descriptor means the upload is unfinished, so its part file goes as well. A completed
  // upload has -1 here and its file stays.
  if (t.uploadFile >= 0) {
    ::close(t.uploadFile);
    t.uploadFile = -1;
    if (!t.uploadPartial.empty()) ::unlink(t.uploadPartial.c_str());
  }
  if (t.downloadFile >= 0) ::close(t.downloadFile);
  t.downloadFile = -1;
}
