/*
 * A request passes from the caller's thread through a mutex-guarded inbox to one worker, which
 * attaches it to a libcurl multi handle, drives the transfers together and posts the outcome to
 * the main queue. The worker owns a request until it completes, so the buffers libcurl points into
 * stay alive. Stopping sets a flag, wakes the worker's poll and joins it; whatever is still
 * running or waiting then completes with a default response. The URL check at the end is
 * independent of the client and relies on libcurl's own parser.
 */
#include "HttpClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace rv {

// Held by unique_ptr so its address stays the same while containers move their elements: libcurl
// keeps raw pointers to received, to the body and to the object itself.
struct HttpClient::Pending {
    HttpRequest request;
    Done done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string received;
};

namespace {

void globalInit() {
    // Reached from the constructor and from isSafeServiceUrl, possibly on different threads;
    // call_once keeps the global set-up to a single run.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may deliver one body in many pieces, hence append. Returning a count other than the one
// offered would make it abort the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// curl's own sockets would otherwise be inherited by the app's children.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* a) {
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Leaves out the descriptor of the directory being read, which is closed again before returning,
// and sorts the rest because the constructor searches the list with binary_search.
std::vector<int> openDescriptors() {
    std::vector<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d)) fds.push_back(std::atoi(e->d_name));
        closedir(d);
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

HttpClient::HttpClient(MainQueue& queue) : queue_(queue) {
    globalInit();
    // The multi handle makes a wake-up socket pair without close-on-exec (libcurl 7.88):
    // mark what it opened so the app's children do not inherit it.
    const std::vector<int> before = openDescriptors();
    multi_ = curl_multi_init();
    // With 0, 1, 2, 5 open before and 0, 1, 2, 5, 6, 7 after, only 6 and 7 get the flag.
    for (int fd : openDescriptors())
        if (!std::binary_search(before.begin(), before.end(), fd)) {
            int flags = fcntl(fd, F_GETFD);
            if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    // Started last, since loop() reads multi_ as soon as it runs.
    worker_ = std::thread([this] { loop(); });
}

HttpClient::~HttpClient() {
    // The flag goes up before the wake-up, so the woken worker sees it; the join comes before the
    // cleanup because the worker uses the handle until it ends.
    stopping_.store(true);
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
    worker_.join();
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void HttpClient::send(HttpRequest request, Done done) {
    auto p = std::make_unique<Pending>();
    p->request = std::move(request);
    p->done = std::move(done);
    {
        // The worker's last sweep of incoming_ takes this mutex after stopping_ is set. A request
        // is therefore either queued in time for that sweep, or sees the flag here and is
        // completed below.
        std::lock_guard lock(mutex_);
        if (!stopping_.load() && multi_) {
            incoming_.push_back(std::move(p));
        }
    }
    if (p) {  // shut down or no multi handle: still exactly one completion
        finish(p.get(), HttpResponse{});
        return;
    }
    // Without this the worker could sit in its poll for up to a second before it noticed the
    // request.
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void HttpClient::finish(Pending* p, HttpResponse response) {
    // The easy handle leaves the multi handle before it is freed, and the header list goes after
    // it, because libcurl uses the list without copying it.
    if (p->easy) {
        if (multi_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), p->easy);
        curl_easy_cleanup(p->easy);
        p->easy = nullptr;
    }
    if (p->headers) {
        curl_slist_free_all(p->headers);
        p->headers = nullptr;
    }
    if (!p->done) return;
    queue_.post([done = std::move(p->done), response = std::move(response)]() mutable {
        done(std::move(response));
    });
    // A moved-from std::function has an unspecified value; clearing it ensures that a second
    // finish() on this request posts nothing.
    p->done = nullptr;
}

void HttpClient::loop() {
    auto* multi = static_cast<CURLM*>(multi_);
    std::vector<std::unique_ptr<Pending>> running;

    auto start = [&](std::unique_ptr<Pending> p) {
        CURL* e = curl_easy_init();
        if (!e) {
            finish(p.get(), HttpResponse{});
            return;
        }
        p->easy = e;
        const HttpRequest& r = p->request;
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        // Keeps libcurl from using signals for time-outs, which do not suit a process with several
        // threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openSocket);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &p->received);
        // Lets the completion loop get from a finished easy handle back to its Pending.
        curl_easy_setopt(e, CURLOPT_PRIVATE, p.get());
        if (r.method == "POST") {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            // The explicit size lets the body contain zero bytes; libcurl would otherwise measure
            // it with strlen.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());  // lives in p until done
        } else if (r.method != "GET") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        for (const auto& [k, v] : r.headers) p->headers = curl_slist_append(p->headers, (k + ": " + v).c_str());
        // No "Expect: 100-continue" pause before small form bodies.
        p->headers = curl_slist_append(p->headers, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, p->headers);
        if (curl_multi_add_handle(multi, e) != CURLM_OK) {
            finish(p.get(), HttpResponse{});
            return;
        }
        running.push_back(std::move(p));
    };

    while (!stopping_.load()) {
        std::deque<std::unique_ptr<Pending>> fresh;
        {
            std::lock_guard lock(mutex_);
            fresh.swap(incoming_);
        }
        for (auto& p : fresh) start(std::move(p));

        int still = 0;
        curl_multi_perform(multi, &still);
        int left = 0;
        // The message is read in full before finish(), since removing the easy handle invalidates
        // what m points to.
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            Pending* p = nullptr;
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &p);
            HttpResponse resp;
            resp.transportOk = m->data.result == CURLE_OK;
            // The status can be non-zero even when transportOk is false, for instance when the
            // connection breaks after the headers; the body is then left empty.
            curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &resp.status);
            if (resp.transportOk) resp.body = std::move(p->received);
            finish(p, std::move(resp));
            // Erasing destroys the Pending, so it has to follow finish(), which still uses p.
            running.erase(std::remove_if(running.begin(), running.end(),
                                         [p](const auto& q) { return q.get() == p; }),
                          running.end());
        }
        // Returns early on socket activity or a wake-up. A wake-up sent just before the poll
        // starts is remembered, so none is lost.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }

    for (auto& p : running) finish(p.get(), HttpResponse{});
    std::lock_guard lock(mutex_);
    for (auto& p : incoming_) finish(p.get(), HttpResponse{});
    incoming_.clear();
}

// Judges the host as written, without a name lookup: over http, a name that merely resolves to a
// loopback address is refused. A URL that does not parse gives false.
bool isSafeServiceUrl(const std::string& url) {
    globalInit();
    CURLU* u = curl_url();
    if (!u) return false;
    bool safe = false;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        const std::string s = lower(scheme);
        std::string h = lower(host);
        if (s == "https") {
            safe = true;
        } else if (s == "http") {
            // libcurl returns an IPv6 host in brackets, which inet_pton does not accept.
            if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
            in_addr v4{};
            in6_addr v6{};
            if (h == "localhost") safe = true;
            else if (inet_pton(AF_INET, h.c_str(), &v4) == 1) safe = (ntohl(v4.s_addr) >> 24) == 127;
            else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) safe = IN6_IS_ADDR_LOOPBACK(&v6);
        }
    }
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return safe;
}

}  // namespace rv
