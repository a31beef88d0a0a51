// The page channel's routes and their answers: module calls, key presses, the bundle's
// files and the native-module script.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <exception>

#include "app/PageServerSession.h"
#include "platform/Debug.h"

namespace mossfeather {

namespace pageserver {

namespace {

// Gives the page NativeModules.<Module>.<method>(...) returning promises, and
// DeviceEventEmitter.addListener(name, fn) for the modules' events. The module table is
// put in where "__MODULES__" stands.
constexpr const char* kNativeScript = R"JS((function () {
  'use strict';
  const script = document.currentScript;
  const base = script.src.replace(/mossfeather\/native\.js(\?.*)?$/, '');
  const modules = __MODULES__;

  const listeners = new Map();
  const DeviceEventEmitter = {
    addListener(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (...args) => fn(...args);
      listeners.get(name).add(entry);
      return { remove() { const set = listeners.get(name); if (set) set.delete(entry); } };
    },
    removeAllListeners(name) { listeners.delete(name); },
    emit(name, ...args) {
      const set = listeners.get(name);
      if (!set) return;
      for (const fn of Array.from(set)) {
        try { fn(...args); } catch (e) { console.error(e); }
      }
    },
  };
  class NativeEventEmitter {
    addListener(name, fn) { return DeviceEventEmitter.addListener(name, fn); }
    removeAllListeners(name) { DeviceEventEmitter.removeAllListeners(name); }
  }

  async function call(module, method, args) {
    const response = await fetch(base + 'mossfeather/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ module, method, args }),
    });
    if (!response.ok) throw new Error('Call refused: ' + response.status);
    const answer = await response.json();
    if (answer.ok) return answer.value;
    const error = new Error(answer.error);
    error.code = 'EUNSPECIFIED';
    throw error;
  }

  const NativeModules = {};
  for (const m of modules) {
    const api = {};
    for (const method of m.methods) {
      api[method] = (...args) => call(m.name, method, args);
    }
    NativeModules[m.name] = api;
  }

  const events = new EventSource(base + 'mossfeather/events');
  events.onopen = () => { document.documentElement.dataset.mossfeatherEvents = 'open'; };
  // The host finds this page's window by a marker it asks the title to show for a moment;
  // the title comes back when the host is done, or after a few seconds, unless the page
  // has retitled itself meanwhile.
  let marked = null;
  let unmark = 0;
  function markTitle(marker) {
    clearTimeout(unmark);
    if (marked && document.title === marked.title) document.title = marked.plain;
    marked = null;
    if (!marker) return;
    const plain = document.title;
    document.title = (plain ? plain + ' ' : '') + '[' + marker + ']';
    marked = { plain, title: document.title };
    unmark = setTimeout(() => markTitle(''), 5000);
  }
  events.onmessage = (message) => {
    const event = JSON.parse(message.data);
    if (event.emitter === 'mossfeather:page') {
      if (event.name === 'markTitle') markTitle(String(event.args[0] || ''));
      return;
    }
    DeviceEventEmitter.emit(event.name, ...event.args);
  };
  // A broken stream reconnects by itself while the host runs; once the host no longer
  // answers at all, the application has ended: the page is told with "mossfeatherended".
  let ended = false;
  events.onerror = () => {
    if (ended) return;
    fetch(base + 'mossfeather/native.js', { cache: 'no-store' }).catch(() => {
      if (ended) return;
      ended = true;
      events.close();
      document.documentElement.dataset.mossfeatherEvents = 'ended';
      window.dispatchEvent(new Event('mossfeatherended'));
    });
  };

  document.addEventListener('keydown', (e) => {
    fetch(base + 'mossfeather/keydown', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ keyCode: e.keyCode }),
    }).catch(() => {});
  });

  window.NativeModules = NativeModules;
  window.DeviceEventEmitter = DeviceEventEmitter;
  window.NativeEventEmitter = NativeEventEmitter;
})();
)JS";

// %XX decoded; none for a broken escape or a NUL.
std::optional<std::string> PercentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two hex digits after it: "%4" at the end or "%G1" gives none. Decoding comes
        // before splitting, so "%2F" acts as a separator and "%2e%2e" becomes ".." and is caught
        // by BundleFile.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::nullopt;
        }
        const char hex[3] = {text[i + 1], text[i + 2], 0};
        // "41" reads as 65, which is 'A'.
        const char c = static_cast<char>(std::strtol(hex, nullptr, 16));
        // A NUL would cut the path short at c_str when it reaches stat.
        if (c == '\0') {
            return std::nullopt;
        }
        out += c;
        i += 2;
    }
    return out;
}

// A file of the bundle folder for a decoded path below the token ("/", "/a/b.js"); none
// for a path that leaves the folder or names no regular file.
std::optional<std::filesystem::path> BundleFile(const std::filesystem::path& folder,
                                                std::string rest) {
    // A backslash is refused outright rather than treated as an ordinary character.
    if (rest.empty() || rest[0] != '/' || rest.find('\\') != std::string::npos) {
        return std::nullopt;
    }
    // "/" and "/docs/" name the folder's index.html and docs/index.html.
    if (rest.back() == '/') {
        rest += "index.html";
    }
    std::filesystem::path relative;
    std::size_t start = 1;
    // Using <= lets the last segment, after the final slash, be taken. "/a//./b.js" yields "a",
    // "", "." and "b.js", giving a/b.js.
    while (start <= rest.size()) {
        const std::size_t end = std::min(rest.find('/', start), rest.size());
        const std::string segment = rest.substr(start, end - start);
        // ".." is refused wherever it stands, never resolved against the segments before it.
        if (segment == "..") {
            return std::nullopt;
        }
        if (!segment.empty() && segment != ".") {
            relative /= segment;
        }
        start = end + 1;
    }
    const std::filesystem::path file = folder / relative;
    struct stat info {};
    // stat follows symbolic links, so the regular-file test applies to the target. A directory
    // named without a trailing slash ("/docs") and a path of only "." segments both give none.
    if (relative.empty() || ::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return file;
}

const char* ContentType(const std::filesystem::path& file) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html"},        {".htm", "text/html"},     {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},      {".json", "application/json"},
        {".map", "application/json"},  {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},   {".gif", "image/gif"},
        {".ico", "image/x-icon"},      {".webp", "image/webp"},   {".woff", "font/woff"},
        {".woff2", "font/woff2"},      {".ttf", "font/ttf"},      {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    };
    // Only the last extension counts, and it must match exactly: "a.tar.gz" is ".gz", and "A.JS"
    // gets application/octet-stream.
    const std::string extension = file.extension().string();
    for (const auto& [ending, type] : types) {
        if (extension == ending) {
            return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace

void Session::Route() {
    const std::string_view path = PathOf(View(request_.target()));
    // The first segment is cut off by the token's length: with token T, "/T/mossfeather/call"
    // leaves "/mossfeather/call". Decoding comes before matching, so "/mossfeather%2Fcall" reaches
    // the call route too.
    const auto decoded = PercentDecoded(path.substr(1 + impl_.Token().size()));
    if (!decoded) {
        Respond(http::status::bad_request, "Bad path", "text/plain");
        return;
    }
    const std::string& rest = *decoded;
    const auto method = request_.method();
    if (rest == "/mossfeather/call" && method == http::verb::post) {
        Call();
    } else if (rest == "/mossfeather/keydown" && method == http::verb::post) {
        KeyDown();
    } else if (rest == "/mossfeather/events" && method == http::verb::get) {
        OpenStream();
    } else if (rest == "/mossfeather/native.js" && method == http::verb::get) {
        Respond(http::status::ok, impl_.NativeScript(), "text/javascript");
    } else if (method == http::verb::get || method == http::verb::head) {
        SendFile(rest);
    } else {
        Respond(http::status::not_found, "Not Found", "text/plain");
    }
}

void Session::Call() {
    // With exceptions off, text that is not JSON parses to a discarded value, which is not an
    // object and gets 400.
    const nlohmann::json body = nlohmann::json::parse(request_.body(), nullptr, false);
    if (!body.is_object() || !body.contains("module") || !body["module"].is_string() ||
        !body.contains("method") || !body["method"].is_string() ||
        (body.contains("args") && !body["args"].is_array())) {
        Respond(http::status::bad_request, "Bad call", "text/plain");
        return;
    }
    JSValueArray args;
    try {
        // A missing "args" means no arguments.
        if (body.contains("args")) {
            for (const auto& item : body["args"]) {
                // FromJson throws JSValueDepthError for values nested too deeply; that is answered
                // 400 before any handler runs.
                args.push_back(JSValue::FromJson(item));
            }
        }
    } catch (const JSValueDepthError&) {
        Respond(http::status::bad_request, "Bad call: nested too deeply", "text/plain");
        return;
    }
    // No deadline while a call waits, so a handler may take as long as it needs; the connection is
    // still closed by a read error or by Stop.
    state_ = State::Call;
    stream_.expires_never();
    // Each call gets its own id, so an answer that arrives after this request has finished cannot
    // answer a later one on the same connection.
    const std::uint64_t id = ++callId_;
    // Settled on this thread (answered at once) or on another (posted here).
    auto deliver = [gate = impl_.gate, weak = weak_from_this(), id](std::string answer) {
        std::unique_lock lock(gate->mutex);
        if (!gate->io) {
            return;
        }
        // A promise settled inside the handler is answered directly on the I/O thread; the mutex
        // is released first so that it is not held while the session answers.
        if (gate->io->get_executor().running_in_this_thread()) {
            lock.unlock();
            if (const auto self = weak.lock()) {
                self->OnCallSettled(id, std::move(answer));
            }
            return;
        }
        // An answer from another thread is posted, so that session state is only ever touched on
        // the I/O thread.
        net::post(*gate->io, [weak, id, answer = std::move(answer)]() mutable {
            if (const auto self = weak.lock()) {
                self->OnCallSettled(id, std::move(answer));
            }
        });
    };
    ReactPromise promise(
        [deliver](const JSValue& value) {
            deliver(Dump(nlohmann::json{{"ok", true}, {"value", value.ToJson()}}));
        },
        [deliver](const std::string& message) {
            deliver(Dump(nlohmann::json{{"ok", false}, {"error", message}}));
        });
    try {
        impl_.Handlers().call(body["module"].get<std::string>(), body["method"].get<std::string>(),
                              std::move(args), std::move(promise));
    } catch (const std::exception& e) {
        // The promise, dropped unsettled, answers "Promise destroyed.".
        platform::DebugPrintf("Page call failed: %s\n", e.what());
    }
}

void Session::OnCallSettled(std::uint64_t id, std::string answer) {
    // Skips answers for a request already answered, one from an earlier call, or a connection that
    // has since closed.
    if (state_ != State::Call || id != callId_) {
        return;
    }
    Respond(http::status::ok, std::move(answer), "application/json");
}

void Session::KeyDown() {
    // Parsed the same way as a call's body: bad JSON, no object or a keyCode that is not a number
    // gets 400.
    const nlohmann::json body = nlohmann::json::parse(request_.body(), nullptr, false);
    if (!body.is_object() || !body.contains("keyCode") || !body["keyCode"].is_number()) {
        Respond(http::status::bad_request, "Bad key", "text/plain");
        return;
    }
    // The handler runs on the I/O thread, and the answer is sent after it returns.
    impl_.Handlers().keyDown(JSValue::FromJson(body["keyCode"]).AsInt64());
    Respond(http::status::ok, "{}", "application/json");
}

void Session::SendFile(const std::string& rest) {
    const auto file = BundleFile(impl_.Bundle(), rest);
    http::file_body::value_type body;
    beast::error_code error;
    if (file) {
        // Scan mode reads the file in order from the start; a file that cannot be opened, like one
        // that does not exist, gets 404.
        body.open(file->c_str(), beast::file_mode::scan, error);
    }
    if (!file || error) {
        Respond(http::status::not_found, "Not Found", "text/plain");
        return;
    }
    auto response = std::make_shared<http::response<http::file_body>>(
        http::status::ok, request_.version(), std::move(body));
    response->set(http::field::content_type, ContentType(*file));
    response->prepare_payload();
    // HEAD gets the same type and the file's length as Content-Length, with no body; the file
    // response is dropped.
    if (request_.method() == http::verb::head) {
        Send(std::make_shared<http::response<http::empty_body>>([&] {
                 http::response<http::empty_body> head{http::status::ok, request_.version()};
                 head.set(http::field::content_type, ContentType(*file));
                 head.content_length(response->payload_size());
                 return head;
             }()),
             false);
        return;
    }
    Send(std::move(response), false);
}

}  // namespace pageserver

// The table is built again for each request from the modules handler, so a page that loads again
// sees the current modules.
std::string PageServer::NativeScript() const {
    nlohmann::json table = nlohmann::json::array();
    for (const auto& module : handlers_.modules()) {
        table.push_back({{"name", module.name},
                         {"eventEmitter", module.eventEmitterName},
                         {"methods", module.methods},
                         {"events", module.events}});
    }
    std::string script = pageserver::kNativeScript;
    const std::string marker = "__MODULES__";
    // The table is JSON: it cannot end the script element or the statement it stands in.
    script.replace(script.find(marker), marker.size(), table.dump());
    return script;
}

}  // namespace mossfeather
