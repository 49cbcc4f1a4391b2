// File exchange on the server's side: offers to listeners, download and upload
// connections. FileExchange keeps the files and the transfers.
#include "StreamServer.h"

#include "FileRules.h"
#include "HttpHead.h"

namespace {

// Carries files between the studio and listeners, with the connection handling here and the
// transfer state in FileExchange. Offers are queued by shareFile under the mutex and turned into
// chat messages by announceFile. Uploads arrive as WebSocket frames: handleUpload splits them,
// text and data go to FileExchange, and uploadReply turns its verdict into an answer, a close or a
// drop.
const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

constexpr size_t kMaxOffers = 16;

}  // namespace

void StreamServer::shareFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With 16 offers waiting, a further one is discarded and the caller isn't told.
  if (announceQueue_.size() < kMaxOffers) announceQueue_.push_back(path);
}

void StreamServer::announceFile(const std::string& path) {
  if (accountState.load() != 2) return;
  std::string why;
  const FileExchange::SharedFile* file = files_.offer(path, why);
  if (!file) {
    // A refused offer leaves its reason in the chat record only; listeners receive nothing.
    recordChat(true, "", why);
    return;
  }
  std::string msg = "{\"type\":\"chat\",\"from\":\"studio\",\"text\":\"" + jsonEscape(file->name) +
                    "\",\"file\":{\"id\":\"" + file->id + "\",\"size\":" + std::to_string(file->size) + "}}";
  sendToSoundPeers(msg);
  recordChat(true, "", fileLine(file->size, path, file->name));
}

void StreamServer::handleFileDownload(Conn& c, const std::string& target) {
  std::string path = HttpHead::path(target);
  // Needs the "/file/" prefix that plainRoute has checked. "/file/ab12/song.wav" gives "ab12", as
  // the name behind the id is ignored.
  std::string id = path.substr(6);  // after "/file/"
  size_t slash = id.find('/');
  if (slash != std::string::npos) id.erase(slash);
  std::string head;
  if (!files_.startDownload(c.files, id, head)) {
    reply(c, kNotFound);
    return;
  }
  c.output += head;
  c.settled = true;
}

void StreamServer::beginUpload(Conn& c, const std::string&) {
  c.upload = true;
  c.settled = true;  // from here an upload that stops sending is closed after kUploadStallMs
  c.files.lastInput = nowMs();
}

void StreamServer::handleUpload(Conn& c) {
  size_t at = 0;
  WsFrame f;
  // A reply that closes stops the reading, so nothing behind it can undo the answer.
  while (!c.dead && !c.closeAfterFlush) {
    size_t used = 0;
    WsRead r = FileRules::readUploadFrame(std::string_view(c.input).substr(at), f, used);
    // An incomplete frame stays in c.input, from offset at onwards, until more bytes arrive.
    if (r == WsRead::NeedMore) break;
    at += used;
    if (r == WsRead::Malformed) {
      FileExchange::endUpload(c.files);
      c.dead = true;
      break;
    }
    // A ping (9) is answered by a pong (10) with the same payload, as WebSocket requires.
    if (f.opcode == 9) {
      appendWsFrameHeader(c.output, 10, f.payload.size());
      c.output += f.payload;
    } else if (f.opcode == 1) {
      uploadText(c, f.payload);
    } else if (f.opcode == 2) {
      uploadData(c, f.payload);
    } else {
      FileExchange::endUpload(c.files);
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
  int open = 0;
  for (const Conn& o : conns_) {
    // The connection itself is left out, so its own running upload doesn't count against it.
    if (&o != &c && !o.dead && o.files.uploading()) ++open;
  }
  uploadReply(c, files_.uploadText(c.files, json, open));
}

void StreamServer::uploadData(Conn& c, const std::string& data) {
  FileExchange::Reply r = files_.uploadData(c.files, data);
  if (r.saved) {
    const FileExchange::Transfer& t = c.files;
    recordChat(false, t.uploadSender, fileLine(t.uploadExpected, t.uploadFinal, t.uploadName));
    events_.onFileReceived(t.uploadSender, t.uploadName, t.uploadFinal);
  }
  uploadReply(c, r);
}

void StreamServer::uploadReply(Conn& c, const FileExchange::Reply& r) {
  // A drop wins over the rest: json is not sent and close is not looked at.
  if (r.drop) {
    c.dead = true;
    return;
  }
  if (!r.json.empty()) sendText(c, r.json);
  // Set after the answer is queued, so it still goes out, while handleUpload's loop stops reading.
  if (r.close) c.closeAfterFlush = true;
}
