#pragma once
// HTTPS downloads with libcurl. Only https: addresses are fetched, redirects included; the
// trusted roots are the system's, or the file in SSL_CERT_FILE when that is set.
#include <cstdint>
#include <functional>
#include <string>

#include "update/fault.h"

namespace ormel {

struct FetchLimits {
  long total_ms = 0;            // the whole transfer; 0: no bound
  long connect_ms = 0;          // 0: the total bound alone
  long low_speed_bytes = 0;     // fail when fewer bytes per second than this...
  long low_speed_seconds = 0;   // ...arrive for this long (0: no such bound)
  uint64_t max_bytes = 0;       // the body may not be longer (0: no bound)
};

// Called after each piece of the body: bytes received so far, and the announced length
// (0 when the server announced none).
using PieceCallback = std::function<void(uint64_t done, uint64_t total)>;

// The body of a 2xx answer. A failure describes itself: the HTTP status, curl's text of the
// network failure, or a body over the bound.
Fallible<std::string> fetch_https(const std::string& url, const FetchLimits& limits,
                                  const PieceCallback& on_piece = {});

// True for an absolute https: address (scheme in any case).
bool is_https_url(const std::string& url);

}  // namespace ormel
