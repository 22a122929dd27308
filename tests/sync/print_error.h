#pragma once
// Readable CommandErrors in test failure messages.
#include <ostream>

#include "core/error.h"

namespace ormel {

inline void PrintTo(const CommandError& e, std::ostream* os) {
  *os << "{" << error_kind_text(e.kind) << ", \"" << e.message << "\"}";
}

}  // namespace ormel
