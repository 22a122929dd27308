/*
 * std::call_once runs g_mime_init exactly once; concurrent first callers wait for it.
 */
#include "mime/gmime_setup.h"

#include <gmime/gmime.h>

#include <mutex>

namespace ormel {

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace ormel
