/*
 * Turns an ErrorKind into the lowercase word the page receives in JSON, and a system errno into
 * the Swedish cause text that goes in the parentheses of a message, using the constants from
 * core/texts.h.
 */
#include "core/error.h"

#include <cerrno>

#include "util/utf8_text.h"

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
  // Reached only when kind holds a value outside the enumerators, such as a cast integer; it then
  // reads as "other".
  return "other";
}

std::string errno_cause(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT: return NO_ROOM_ON_DISK_CAUSE;
    case ENOENT: return NO_SUCH_FILE_CAUSE;
    case EACCES:
    case EPERM: return ACCESS_DENIED_CAUSE;
    case EROFS: return READ_ONLY_DISK_CAUSE;
    case EIO: return DISK_IO_CAUSE;
    case EEXIST: return FILE_EXISTS_CAUSE;
    case EISDIR: return IS_A_FOLDER_CAUSE;
    case ENOTDIR: return NOT_A_FOLDER_IN_PATH_CAUSE;
    case ENAMETOOLONG: return NAME_TOO_LONG_CAUSE;
    case EMFILE:
    case ENFILE: return TOO_MANY_FILES_CAUSE;
    case EBUSY:
    case ETXTBSY: return FILE_BUSY_CAUSE;
    case ENOMEM: return NO_MEMORY_CAUSE;
    // Any number not listed, e.g. 42, becomes "systemfel 42" through fill_text.
    default: return fill_text(SYSTEM_ERROR_CAUSE, {std::to_string(err)});
  }
}

}  // namespace ormel
