#include "curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace tovra::net {
namespace {

// The run-time name of the library the build compiled against.
constexpr const char* curl_soname = "libcurl.so.4";

template <typename Function>
bool resolve(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(dlsym(library, name));
  return out != nullptr;
}

const CurlLibrary* load() {
  void* library = dlopen(curl_soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  static CurlLibrary curl;
  CURLcode (*global_init)(long) = nullptr;
  bool complete = resolve(library, "curl_global_init", global_init) &&
                  resolve(library, "curl_easy_init", curl.easy_init) &&
                  resolve(library, "curl_easy_setopt", curl.easy_setopt) &&
                  resolve(library, "curl_easy_perform", curl.easy_perform) &&
                  resolve(library, "curl_easy_reset", curl.easy_reset) &&
                  resolve(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                  resolve(library, "curl_slist_append", curl.slist_append) &&
                  resolve(library, "curl_slist_free_all", curl.slist_free_all);
  // The library stays loaded for the rest of the process either way.
  if (!complete) return nullptr;
  // A failed global set-up is tried again by the first easy handle.
  (void)global_init(CURL_GLOBAL_DEFAULT);
  return &curl;
}

}  // namespace

const CurlLibrary* curl_library() {
  static std::once_flag once;
  static const CurlLibrary* loaded = nullptr;
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace tovra::net
