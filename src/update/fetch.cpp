/*
 * Downloads one https resource into memory with libcurl, which is opened with dlopen on the first
 * fetch instead of being linked. curl_library binds the needed entry points once and caches either
 * them or the reason they failed. fetch_https configures a handle and lets on_body collect the
 * body into a Transfer, enforcing the size bound and reporting progress. It then turns curl's code
 * and the HTTP status into an UpdateFault, or returns the body.
 */
#include "update/fetch.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace ormel {
namespace {

// libcurl and the libraries it brings (some twenty) cost every start of the program several
// milliseconds of loading, and only the update check uses it: it is loaded when first needed.
struct Curl {
  // Usable only when failure is empty; a failed bind can leave some of these set.
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*perform)(CURL*) = nullptr;
  CURLcode (*getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*cleanup)(CURL*) = nullptr;
  const char* (*strerror)(CURLcode) = nullptr;
  std::string failure;  // why it could not be loaded; empty when it was
};

template <class F>
bool bind(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

// Loaded once per process and never unloaded; curl_global_init runs once.
const Curl& curl_library() {
  // A function-local static is initialised once, even when first calls run concurrently, so a
  // failed load is also remembered and never retried.
  static const Curl loaded = [] {
    Curl c;
    // RTLD_NOW resolves every symbol at load time, so a broken library fails here rather than
    // during a transfer; RTLD_LOCAL keeps its symbols out of other lookups.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = ::dlerror();
      c.failure = std::string("libcurl: ") + (why ? why : "cannot be loaded");
      return c;
    }
    if (!bind(library, "curl_global_init", c.global_init) ||
        !bind(library, "curl_easy_init", c.easy_init) ||
        !bind(library, "curl_easy_setopt", c.setopt) ||
        !bind(library, "curl_easy_perform", c.perform) ||
        !bind(library, "curl_easy_getinfo", c.getinfo) ||
        !bind(library, "curl_easy_cleanup", c.cleanup) ||
        !bind(library, "curl_easy_strerror", c.strerror)) {
      c.failure = "libcurl: a function is missing";
      return c;
    }
    c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return loaded;
}

struct Transfer {
  CURL* curl = nullptr;
  std::string body;
  uint64_t max_bytes = 0;
  bool too_long = false;
  const PieceCallback* on_piece = nullptr;
};

// Write callback: returning n continues the transfer; any other value makes curl_easy_perform stop
// with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  curl_off_t announced = -1;
  curl_library().getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  // A missing length reads as -1 and becomes 0, meaning unknown.
  uint64_t total = announced > 0 ? static_cast<uint64_t>(announced) : 0;
  // Checks both the running size and the announced length, so an oversized announced body fails on
  // its first piece; e.g. with max 100, holding 90 and getting a 20-byte piece gives 110, which
  // aborts.
  if (t->max_bytes && (t->body.size() + n > t->max_bytes || total > t->max_bytes)) {
    t->too_long = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->body.empty() && total > 0) t->body.reserve(total);  // one allocation, not a doubling
  t->body.append(data, n);
  // Called only when the caller passed a non-empty function.
  if (t->on_piece && *t->on_piece) (*t->on_piece)(t->body.size(), total);
  return n;
}

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

bool is_https_url(const std::string& url) {
  if (url.size() <= 8) return false;
  std::string scheme = url.substr(0, 8);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return scheme == "https://";
}

Fallible<std::string> fetch_https(const std::string& url, const FetchLimits& limits,
                                  const PieceCallback& on_piece) {
  if (!is_https_url(url)) return UpdateFault{"not an https address"};
  const Curl& lib = curl_library();
  if (!lib.failure.empty()) return UpdateFault{lib.failure};
  CURL* curl = lib.easy_init();
  if (!curl) return UpdateFault{"curl_easy_init"};
  Transfer t;
  t.curl = curl;
  t.max_bytes = limits.max_bytes;
  t.on_piece = &on_piece;
  char errbuf[CURL_ERROR_SIZE] = {};
  lib.setopt(curl, CURLOPT_URL, url.c_str());
  // Both the first request and any redirect may use only https.
  lib.setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  lib.setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lib.setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  lib.setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from installing signal handlers or raising signals.
  lib.setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // HTTP statuses of 400 and above make perform fail instead of delivering the body.
  lib.setopt(curl, CURLOPT_FAILONERROR, 1L);
  lib.setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  lib.setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  lib.setopt(curl, CURLOPT_USERAGENT, "Ormel");
  lib.setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // libcurl does not look at these by itself; the mail connections do (OpenSSL's defaults).
  if (const char* file = env_value("SSL_CERT_FILE")) lib.setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = env_value("SSL_CERT_DIR")) lib.setopt(curl, CURLOPT_CAPATH, dir);
  if (limits.total_ms > 0) lib.setopt(curl, CURLOPT_TIMEOUT_MS, limits.total_ms);
  if (limits.connect_ms > 0) lib.setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_ms);
  if (limits.low_speed_seconds > 0) {
    lib.setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    lib.setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
  }
  lib.setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  lib.setopt(curl, CURLOPT_WRITEDATA, &t);

  CURLcode rc = lib.perform(curl);
  long status = 0;
  // Read before cleanup, which frees the handle.
  lib.getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  lib.cleanup(curl);
  // Tested before rc because an aborted write also yields a non-OK code; this check gives the
  // clearer cause.
  if (t.too_long) return UpdateFault{"the file is too large"};
  if (rc != CURLE_OK) {
    std::string cause = lib.strerror(rc);
    if (errbuf[0]) cause += std::string(": ") + errbuf;
    return UpdateFault{cause};
  }
  // Catches any non-2xx answer that curl did not already turn into an error.
  if (status < 200 || status > 299) return UpdateFault{"HTTP " + std::to_string(status)};
  return std::move(t.body);
}

}  // namespace ormel
