#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace mossfeather::platform {

// The outcome of one HTTP exchange. `completed` is false when no answer arrived (connection
// refused, timeout, dropped connection, a redirect to a scheme other than http or https, a
// body over the size bound); `status` and `body` are then meaningless.
struct HttpResponse {
    bool completed = false;
    long status = 0;
    std::string body;   // text requests only; empty for downloads to a file
    std::string error;  // why the exchange did not complete; never holds a URL

    bool Succeeded() const { return completed && status >= 200 && status < 300; }
};

struct HttpOptions {
    std::chrono::milliseconds connectTimeout{10'000};
    // Bounds the whole exchange, redirects and body included.
    std::chrono::milliseconds transferTimeout{120'000};
    // A body longer than this ends the exchange incomplete.
    std::size_t maxBodyBytes = 16u << 20;
};

// Blocking HTTP requests. Every status code is returned, not only 2xx; caches are bypassed.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    // POST with the body sent as "application/json".
    virtual HttpResponse PostJson(const std::string& url, std::string_view json) = 0;
    virtual HttpResponse GetText(const std::string& url) = 0;
    // Streams the body into file, created or truncated first.
    virtual HttpResponse GetToFile(const std::string& url, const std::filesystem::path& file) = 0;
};

// libcurl. Redirects are followed on http and https only; nothing is logged.
class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpOptions options = {});
    HttpResponse PostJson(const std::string& url, std::string_view json) override;
    HttpResponse GetText(const std::string& url) override;
    HttpResponse GetToFile(const std::string& url, const std::filesystem::path& file) override;

private:
    HttpOptions options_;
};

}  // namespace mossfeather::platform
