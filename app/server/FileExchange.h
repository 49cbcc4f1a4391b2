// File exchange: the files the studio offers to listeners, the folders received files
// are saved in, and each connection's upload or download. The server's loop drives it;
// only the receive folders may be set from another thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class FileExchange {
 public:
  static constexpr size_t kMaxShared = 200;
  static constexpr int kMaxUploads = 3;
  static constexpr uint64_t kProgressEvery = 262144;

  // A file the studio offers to listeners.
  struct SharedFile {
    std::string id;
    std::string path;
    std::string name;
    uint64_t size = 0;
  };

  // One connection's transfer: the file it is uploading, or the one it is being sent.
  // The descriptors are closed by close(), never by the destructor.
  struct Transfer {
    int uploadFile = -1;
    uint64_t uploadExpected = 0;
    uint64_t uploadReceived = 0;
    uint64_t uploadReported = 0;
    std::string uploadName;
    std::string uploadSender;
    std::string uploadPartial;
    std::string uploadFinal;
    // Upload connections: the last time bytes arrived.
    uint64_t lastInput = 0;
    int downloadFile = -1;
    uint64_t downloadRemaining = 0;

    bool uploading() const { return uploadFile >= 0; }
    bool downloading() const { return downloadFile >= 0; }
  };

  // What to do with an upload connection after a message from it.
  struct Reply {
    std::string json;     // the answer to send; empty for none
    bool close = false;   // close once the answer is out
    bool drop = false;    // a broken exchange: close at once, unanswered
    bool saved = false;   // the file is complete and in place (uploadFinal)
  };

  // Any thread.
  void setReceiveFolders(std::vector<std::string> folders);

  // Offers a file to listeners: the new entry, or null with the studio's chat line that
  // says why not. The oldest entry goes beyond kMaxShared.
  const SharedFile* offer(const std::string& path, std::string& why);
  const std::vector<SharedFile>& shared() const { return shared_; }

  // Opens the offered file with this id for sending; the answer's head goes in `head`.
  // False when there is no such file or it is no longer the regular file of that size.
  bool startDownload(Transfer& t, const std::string& id, std::string& head);
  // Appends the next piece of a download, at most `most` bytes; false once the transfer
  // is over (then true in `complete` only when every promised byte was read).
  bool continueDownload(Transfer& t, std::string& output, size_t most, bool& complete);

  // An upload connection's text (the file's name, size and sender) and data messages.
  // `openUploads` counts the other connections' uploads in progress.
  Reply uploadText(Transfer& t, const std::string& json, int openUploads);
  Reply uploadData(Transfer& t, const std::string& data);
  // Ends an upload that will not complete: its part file is removed.
  static void endUpload(Transfer& t);
  // Closes both files of a connection that goes.
  static void close(Transfer& t);

  // A free path for a received file in the first usable receive folder (made if missing);
  // empty when none has room for the name.
  std::string placeFor(const std::string& name);

 private:
  std::mutex foldersMutex_;
  std::vector<std::string> receiveFolders_;
  std::vector<SharedFile> shared_;
  std::string buffer_;
};
