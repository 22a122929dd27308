#include "core/error.h"

namespace ormel {

const char* error_kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Input: return "input";
    case ErrorKind::Auth: return "auth";
    case ErrorKind::Offline: return "offline";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::Busy: return "busy";
    case ErrorKind::Other: return "other";
  }
  return "other";
}

}  // namespace ormel
