// File exchange: uploads from listeners, files the studio offers, and downloads.
#include "StreamServer.h"

namespace {
const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Not built yet: offering a file. Until then nothing is offered.
void StreamServer::shareFile(const std::string&) {}

// Not built yet: announcing an offered file.
void StreamServer::announceFile(const std::string&) {}

// Not built yet: receiving a file. Until then an admitted upload is closed once the
// handshake is sent, and nothing it sends is kept.
void StreamServer::beginUpload(Conn& c, const std::string&) {
  c.upload = true;
  c.closeAfterFlush = true;
}

void StreamServer::handleUpload(Conn& c) { c.input.clear(); }

// Not built yet: downloads. Until then no file exists.
void StreamServer::handleFileDownload(Conn& c, const std::string&) { reply(c, kNotFound); }
