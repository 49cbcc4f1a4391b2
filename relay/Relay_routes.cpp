// The relay's HTTP connection loop and its plain routes: "/", "/stats", "/download/".
#include "Relay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include <ctime>

#include "Download.h"
#include "Url.h"

namespace rv {

namespace net = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

std::string httpDate(std::time_t t) {
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

// Gives -1 for a date in another format, which handleDownload treats as no condition at all.
// timegm reads the fields as UTC, whatever the machine's time zone.
std::time_t parseHttpDate(const std::string& s) {
  std::tm g{};
  if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &g)) return -1;
  return timegm(&g);
}

// One "bytes=" range of a file of `size` bytes: 0 none, 1 satisfiable, -1 not.
int parseRange(const std::string& h, std::uint64_t size, std::uint64_t& first, std::uint64_t& last) {
  // Another unit or a list of ranges counts as no range, so the whole file is sent.
  if (h.rfind("bytes=", 0) != 0 || h.find(',') != std::string::npos) return 0;
  std::string spec = h.substr(6);
  auto dash = spec.find('-');
  if (dash == std::string::npos) return 0;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto num = [](const std::string& t, std::uint64_t& v) {
    // Nineteen digits always fit in 64 bits, so stoull below cannot throw on overflow.
    if (t.empty() || t.size() > 19) return false;
    for (char c : t)
      if (c < '0' || c > '9') return false;
    v = std::stoull(t);
    return true;
  };
  std::uint64_t x = 0, y = 0;
  // No start means the last y bytes: "bytes=-500" of a 2000-byte file gives 1500 to 1999, and a y
  // of 2000 or more gives the whole file.
  if (a.empty()) {
    if (!num(b, y) || y == 0) return -1;
    if (size == 0) return -1;
    first = y >= size ? 0 : size - y;
    last = size - 1;
    return 1;
  }
  // The start must lie inside the file, which also makes every such range of an empty file
  // unsatisfiable.
  if (!num(a, x) || x >= size) return -1;
  first = x;
  last = size - 1;
  // An end past the file is cut back: "bytes=100-9999" of 2000 bytes gives 100 to 1999. An end
  // before the start is refused.
  if (!b.empty()) {
    if (!num(b, y) || y < x) return -1;
    last = std::min(y, size - 1);
  }
  return 1;
}

// The result tells the request loop whether to read another request: true only if the write
// succeeded and the response keeps the connection alive.
template <class Stream, class Body>
net::awaitable<bool> writeResponse(Stream& s, http::response<Body>& res) {
  error_code ec;
  co_await http::async_write(s, res, net::redirect_error(net::use_awaitable, ec));
  co_return !ec && res.keep_alive();
}

}  // namespace

// The stream is taken by value so that it and the buffer live in this coroutine's frame as long as
// requests are served.
template <class Stream>
net::awaitable<void> Relay::serveConnection(Stream s) {
  beast::flat_buffer buf;
  co_await serveRequests(s, buf);
}

// Serves requests one after another until dispatch returns false or a header cannot be read. The
// buffer outlives each round because it may already hold the start of the next request.
template <class Stream>
net::awaitable<void> Relay::serveRequests(Stream& s, beast::flat_buffer& buf) {
  for (;;) {
    // On the heap: a connection that moves to its session's home takes the request along.
    auto p = std::make_unique<RequestParser>();
    p->header_limit(64 * 1024);
    // Only the header is read here. Without this, Beast's default body limit would reject a large
    // announced body before a route has seen the request.
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    // The 20 seconds cover both the wait for a next request on an idle connection and the arrival
    // of its full header.
    beast::get_lowest_layer(s).expires_after(20s);
    error_code ec;
    co_await http::async_read_header(s, buf, *p, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      // These errors mean that the peer has gone or stayed silent, so nobody waits for an answer;
      // other failures, such as a malformed header, get a 400.
      if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != net::error::eof &&
          ec != net::error::connection_reset && ec != net::error::operation_aborted) {
        auto res = errorResponse(http::status::bad_request, "400 Bad Request", 11, false);
        co_await writeResponse(s, res);
      }
      co_return;
    }
    // The header's deadline must not cut off a long download or a studio link.
    beast::get_lowest_layer(s).expires_never();
    if (!co_await dispatch(s, buf, p)) co_return;
  }
}

// Picks the route by the decoded path and passes on its verdict: true lets serveRequests read the
// next request, false ends the connection.
template <class Stream>
net::awaitable<bool> Relay::dispatch(Stream& s, beast::flat_buffer& buf, std::unique_ptr<RequestParser>& p) {
  auto& req = p->get();
  unsigned version = req.version();
  // A request whose body we do not read ends the connection after the answer.
  bool keep = req.keep_alive() && p->is_done();
  std::string target(req.target());
  // The query is split off before decoding, so an encoded question mark stays part of the path.
  // "/stats?key=x" gives "/stats" and "key=x".
  std::string rawPath = target.substr(0, target.find('?'));
  std::string rawQuery = target.size() > rawPath.size() ? target.substr(rawPath.size() + 1) : "";
  std::string path;
  if (rawPath.empty() || rawPath[0] != '/' || !percentDecode(rawPath, path)) {
    auto res = errorResponse(http::status::bad_request, "400 Bad Request", version, false);
    co_return co_await writeResponse(s, res);
  }
  auto redirect = [&](http::status st, const std::string& location) {
    TextResponse res{st, version};
    res.set(http::field::location, location);
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.keep_alive(keep);
    res.prepare_payload();
    return res;
  };
  if (path == "/agent") co_return co_await handleAgent(s, buf, *p);
  if (path.rfind("/s/", 0) == 0) co_return co_await handleSession(s, buf, p, path, rawQuery);
  if (path == "/stats") {
    auto res = statsResponse(rawQuery, version, keep);
    co_return co_await writeResponse(s, res);
  }
  // Ten characters are "/download/"; what is left is the bare file name.
  if (path.rfind("/download/", 0) == 0) co_return co_await handleDownload(s, *p, path.substr(10));
  if (path == "/s" || path == "/download") {
    // The query goes along undecoded: "/s?a=1" is sent to "/s/?a=1".
    auto res = redirect(http::status::moved_permanently, path + "/" + (rawQuery.empty() ? "" : "?" + rawQuery));
    co_return co_await writeResponse(s, res);
  }
  if (path == "/") {
    auto res = redirect(http::status::found, kProductPage);
    co_return co_await writeResponse(s, res);
  }
  auto res = errorResponse(http::status::not_found, "404 page not found", version, keep);
  co_return co_await writeResponse(s, res);
}

// Answers 404, 304, 416, 206 or 200. The body is sent by hand in chunks, so a large file is never
// held in memory whole.
template <class Stream>
net::awaitable<bool> Relay::handleDownload(Stream& s, RequestParser& p, const std::string& name) {
  auto& req = p.get();
  unsigned version = req.version();
  bool keep = req.keep_alive() && p.is_done();
  auto notFound = [&] { return errorResponse(http::status::not_found, "404 page not found", version, keep); };
  // The name is checked before it becomes part of a path on disk.
  if (!downloadNameAllowed(name)) {
    auto res = notFound();
    co_return co_await writeResponse(s, res);
  }
  std::string file = dataDir + "/download/" + name;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that is read below,
  // even if the name is replaced meanwhile.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    auto res = notFound();
    co_return co_await writeResponse(s, res);
  }
  // Closes the descriptor on each co_return from here on. The failure branch above closes its own,
  // so it must stay ahead of this guard.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::uint64_t size = std::uint64_t(st.st_size), first = 0, last = size ? size - 1 : 0;
  http::response<http::empty_body> res{http::status::ok, version};
  res.set(http::field::content_disposition, contentDisposition(name));
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::last_modified, httpDate(st.st_mtime));
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::content_type, contentTypeFor(name));
  res.keep_alive(keep);
  auto ims = req[http::field::if_modified_since];
  // A range request skips the date check and gets its bytes.
  if (!ims.empty() && req[http::field::range].empty()) {
    std::time_t since = parseHttpDate(std::string(ims));
    if (since != -1 && st.st_mtime <= since) {
      res.result(http::status::not_modified);
      res.erase(http::field::content_type);
      co_return co_await writeResponse(s, res);
    }
  }
  std::uint64_t length = size;
  int range = parseRange(std::string(req[http::field::range]), size, first, last);
  if (range < 0) {
    auto bad = errorResponse(http::status::range_not_satisfiable, "invalid range: failed to overlap", version, keep);
    bad.set(http::field::content_range, "bytes */" + std::to_string(size));
    co_return co_await writeResponse(s, bad);
  }
  if (range > 0) {
    res.result(http::status::partial_content);
    res.set(http::field::content_range,
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    length = last - first + 1;
  }
  res.content_length(length);
  // The response type has an empty body while Content-Length names the file's bytes, so only the
  // header is written here and the loop below supplies the rest.
  http::response_serializer<http::empty_body> sr{res};
  error_code ec;
  co_await http::async_write_header(s, sr, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return false;
  // HEAD gets the same header as GET, length included, but no bytes.
  if (req.method() == http::verb::head) co_return keep;
  std::vector<char> chunk(256 * 1024);
  // Without a range, first is still 0 and length the full size, so one loop serves both cases.
  std::uint64_t off = first, left = length;
  while (left > 0) {
    ssize_t n = ::pread(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), left), off_t(off));
    // A read error or a file that has shrunk leaves the announced length unmet; closing the
    // connection is the only way to tell the client.
    if (n <= 0) co_return false;
    co_await net::async_write(s, net::buffer(chunk.data(), std::size_t(n)), net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return false;
    off += std::uint64_t(n);
    left -= std::uint64_t(n);
  }
  co_return keep;
}

template net::awaitable<void> Relay::serveConnection<ListenerStream>(ListenerStream);
template net::awaitable<void> Relay::serveRequests<ListenerStream>(ListenerStream&, beast::flat_buffer&);

}  // namespace rv
