#pragma once
// The updater's own failure: a short technical description that ends up in the parentheses
// of the user's message.
#include <string>

#include "util/expected.h"

namespace ormel {

struct UpdateFault {
  std::string cause;
  // The failure says nothing of the file itself and may pass: a time limit on a loaded
  // machine, no memory or processes to spare, a kill from outside.
  bool passing = false;
};

template <class T>
using Fallible = Expected<T, UpdateFault>;

}  // namespace ormel
