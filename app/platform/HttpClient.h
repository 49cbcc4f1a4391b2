// HTTPS requests for the online client: one worker thread runs a libcurl multi handle for
// every request in flight, and each request's completion is posted to a main queue exactly
// once. TLS peer and host verification stay on; only http and https are spoken and
// redirects are not followed.
#pragma once

#include "Dispatch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rv {

struct HttpRequest {
    std::string url;
    std::string method = "POST";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds timeout{15000};
};

struct HttpResponse {
    // False on any transport failure: refused, reset, TLS, time-out, client shut down.
    bool transportOk = false;
    long status = 0;
    std::string body;
};

class HttpClient {
public:
    using Done = std::function<void(HttpResponse)>;

    // Completions are posted to queue (the process's main queue unless a test gives its own).
    explicit HttpClient(MainQueue& queue = MainQueue::main());
    // Stops the worker; requests still in flight complete as transport failures.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // From any thread. done runs later on the queue's thread, exactly once.
    void send(HttpRequest request, Done done);

private:
    struct Pending;
    void loop();
    void finish(Pending* p, HttpResponse response);

    MainQueue& queue_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Pending>> incoming_;
    std::atomic<bool> stopping_{false};
    void* multi_ = nullptr;  // CURLM*, touched only by the worker once it runs
    std::thread worker_;
};

// True for an https URL, or an http URL whose host is a loopback address (127.0.0.0/8,
// ::1, localhost): the only places the online client may send a password or a token.
bool isSafeServiceUrl(const std::string& url);

}  // namespace rv
