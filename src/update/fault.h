#pragma once
// The updater's own failure: a short technical description that ends up in the parentheses
// of the user's message.
#include <string>

#include "util/expected.h"

namespace ormel {

struct UpdateFault {
  std::string cause;
};

template <class T>
using Fallible = Expected<T, UpdateFault>;

}  // namespace ormel
