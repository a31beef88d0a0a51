/*
 * Loads libcurl at run time on first use. Curl keeps the result of Load in a function-local
 * static, so loading, symbol lookup and global initialisation run only once, and a failure stays
 * null for the life of the process. Load fills a single static table of entry points and returns
 * it only when every lookup and curl_global_init succeed.
 */
#include "platform/CurlLibrary.h"

#include <dlfcn.h>

#include "platform/Debug.h"

namespace mossfeather::platform {

namespace {

template <class Fn>
bool Resolve(void* library, const char* name, Fn& fn) {
    // dlsym returns an untyped pointer, which is cast to the entry point's function-pointer type.
    fn = reinterpret_cast<Fn>(::dlsym(library, name));
    return fn != nullptr;
}

const CurlLibrary* Load() {
    // RTLD_NOW resolves all of libcurl's symbols at load time; RTLD_LOCAL keeps them out of the
    // global symbol namespace.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* error = ::dlerror();
        NoticePrintf(NoticeLevel::Warning, "libcurl cannot be loaded: %s",
                     error ? error : "unknown error");
        return nullptr;
    }
    static CurlLibrary curl;
    // curl_global_init is called only here, so it is kept in a local variable and not in the
    // table.
    decltype(&::curl_global_init) globalInit = nullptr;
    const bool resolved = Resolve(library, "curl_global_init", globalInit) &&
                          Resolve(library, "curl_easy_init", curl.easy_init) &&
                          Resolve(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                          Resolve(library, "curl_easy_setopt", curl.easy_setopt) &&
                          Resolve(library, "curl_easy_perform", curl.easy_perform) &&
                          Resolve(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                          Resolve(library, "curl_easy_strerror", curl.easy_strerror) &&
                          Resolve(library, "curl_slist_append", curl.slist_append) &&
                          Resolve(library, "curl_slist_free_all", curl.slist_free_all);
    if (!resolved) {
        Notice(NoticeLevel::Warning, "libcurl lacks an entry point this program uses");
        return nullptr;
    }
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        Notice(NoticeLevel::Warning, "libcurl's global initialisation failed");
        return nullptr;
    }
    return &curl;
}

}  // namespace

const CurlLibrary* Curl() {
    static const CurlLibrary* const curl = Load();
    return curl;
}

}  // namespace mossfeather::platform
