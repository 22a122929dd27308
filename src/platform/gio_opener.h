#pragma once
// The desktop's default program through GIO: a file goes as a file:// URI, a web address as
// it is. Never a shell and never a command line, so no target can be read as an option.
#include "read/opener.h"

namespace ormel {

class GioOpener final : public Opener {
 public:
  Expected<void, std::string> open(const std::string& target) override;
};

}  // namespace ormel
