// libcurl, loaded on the first HTTPS call instead of at exec: most starts of
// the shell make no sign-in call, and a linked libcurl would bring its TLS,
// LDAP, SSH and RTMP libraries into every start, where each one lengthens the
// dynamic linker's symbol lookups for all the others.
#pragma once

#include <curl/curl.h>

namespace tovra::net {

struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The library, loaded and globally initialised once; null when it cannot be
// loaded (every HTTPS call is then unavailable).
const CurlLibrary* curl_library();

}  // namespace tovra::net
