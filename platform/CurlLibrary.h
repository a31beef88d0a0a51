#pragma once

#include <curl/curl.h>

namespace mossfeather::platform {

// The libcurl entry points the programs use, loaded when first asked for: the programs start
// without libcurl and the libraries it pulls in (TLS, Kerberos, LDAP, ...), which only the
// update check and the crash upload need, and later.
struct CurlLibrary {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// Loads libcurl and runs its global initialisation once; null when it cannot be loaded (the
// reason is traced once). Safe from any thread; the library stays loaded.
const CurlLibrary* Curl();

}  // namespace mossfeather::platform
