/*
 * Runs blocking HTTP requests through a libcurl instance reached via Curl(). Perform builds one
 * easy handle per request and sets headers, timeouts, protocol limits and a write callback. It
 * then streams each body chunk to a caller-supplied sink while counting bytes against
 * maxBodyBytes. PerformText collects the chunks into the response body for PostJson and GetText,
 * while GetToFile opens the target file itself and writes each chunk to its descriptor.
 */
#include "platform/HttpClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/CurlLibrary.h"

namespace mossfeather::platform {

namespace {

struct EasyDeleter {
    void operator()(CURL* curl) const { Curl()->easy_cleanup(curl); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { Curl()->slist_free_all(list); }
};

// Receives body bytes; false stops the transfer.
using BodySink = std::function<bool(const char* data, std::size_t size)>;

// Shared by Perform and OnWrite for one transfer. received never exceeds limit, so limit -
// received cannot wrap. The flags tell Perform why libcurl stopped.
struct WriteState {
    const BodySink* sink;
    std::size_t received = 0;
    std::size_t limit;
    bool overLimit = false;
    bool sinkFailed = false;
};

// Returning a count other than size*count makes libcurl abort the transfer with an error. Example:
// with limit 10 and received 8, a 4-byte chunk fails the check (4 > 2), so the whole chunk is
// refused and nothing reaches the sink.
std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<WriteState*>(user);
    const std::size_t bytes = size * count;
    if (bytes > state->limit - state->received) {
        state->overLimit = true;
        return 0;
    }
    state->received += bytes;
    if (!(*state->sink)(data, bytes)) {
        state->sinkFailed = true;
        return 0;
    }
    return bytes;
}

// postJson points at the caller's view, so a Request must not outlive the call that built it.
struct Request {
    const std::string& url;
    const std::string_view* postJson = nullptr;  // null for GET
};

// The sink is called only while the body still fits the bound. completed is set only when
// easy_perform returns CURLE_OK, and status then holds the final response's code, whatever it is.
HttpResponse Perform(const HttpOptions& options, const Request& request, const BodySink& sink) {
    HttpResponse response;
    const CurlLibrary* const api = Curl();
    if (!api) {
        response.error = "libcurl is not available";
        return response;
    }
    std::unique_ptr<CURL, EasyDeleter> curl(api->easy_init());
    if (!curl) {
        response.error = "curl_easy_init failed";
        return response;
    }
    CURL* h = curl.get();
    WriteState state{&sink, 0, options.maxBodyBytes};
    char errorBuffer[CURL_ERROR_SIZE] = {};

    curl_slist* headers = nullptr;
    // A proxy or server cache must not answer a poll with an old job status.
    headers = api->slist_append(headers, "Cache-Control: no-cache");
    headers = api->slist_append(headers, "Pragma: no-cache");
    if (request.postJson) {
        headers = api->slist_append(headers, "Content-Type: application/json");
        // No "100-continue" round trip before larger bodies.
        headers = api->slist_append(headers, "Expect:");
    }
    std::unique_ptr<curl_slist, ListDeleter> headerList(headers);

    api->easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Limits both the first URL and every redirect target to http and https.
    api->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    api->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    api->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api->easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    api->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
    api->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.transferTimeout.count()));
    // Timeouts then work without signals, which matters when requests run on several threads.
    api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(h, CURLOPT_USERAGENT, "mossfeather/1.0");
    api->easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    api->easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    api->easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnWrite);
    api->easy_setopt(h, CURLOPT_WRITEDATA, &state);
    if (request.postJson) {
        api->easy_setopt(h, CURLOPT_POST, 1L);
        api->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.postJson->size()));
        // POSTFIELDS is not copied; the view outlives the transfer.
        api->easy_setopt(h, CURLOPT_POSTFIELDS, request.postJson->data());
    }

    const CURLcode code = api->easy_perform(h);
    if (code != CURLE_OK) {
        // The error buffer can name hosts and paths; report only the generic text.
        response.error = state.overLimit    ? "body exceeds the size bound"
                         : state.sinkFailed ? "could not store the body"
                                            : api->easy_strerror(code);
        return response;
    }
    api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.completed = true;
    return response;
}

HttpResponse PerformText(const HttpOptions& options, const Request& request) {
    std::string body;
    // This sink never fails, so a text request ends incomplete only through libcurl or the size
    // bound.
    HttpResponse response = Perform(options, request, [&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
    });
    // On failure the body stays empty, even if part of it arrived.
    if (response.completed) {
        response.body = std::move(body);
    }
    return response;
}

}  // namespace

CurlHttpClient::CurlHttpClient(HttpOptions options) : options_(options) {}

HttpResponse CurlHttpClient::PostJson(const std::string& url, std::string_view json) {
    return PerformText(options_, Request{url, &json});
}

HttpResponse CurlHttpClient::GetText(const std::string& url) {
    return PerformText(options_, Request{url});
}

HttpResponse CurlHttpClient::GetToFile(const std::string& url, const std::filesystem::path& file) {
    // O_NOFOLLOW refuses a symbolic link as the final path component. O_TRUNC empties an existing
    // file before any byte arrives.
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        HttpResponse response;
        response.error = std::string("cannot open the target file: ") + std::strerror(errno);
        return response;
    }
    HttpResponse response = Perform(options_, Request{url}, [fd](const char* d, size_t n) {
        // Loops because write may store fewer bytes than asked. EINTR retries; any other error
        // returns false, which makes OnWrite stop the transfer.
        while (n > 0) {
            const ssize_t written = ::write(fd, d, n);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            d += written;
            n -= static_cast<size_t>(written);
        }
        return true;
    });
    // A failed close turns an otherwise complete download into a failed one. When the transfer had
    // already failed, its own error is kept.
    if (::close(fd) != 0 && response.completed) {
        response.completed = false;
        response.error = "could not store the body";
    }
    return response;
}

}  // namespace mossfeather::platform
