// Ormel: the window, its page and the back end behind it.
#include <memory>

#include "platform/gio_opener.h"
#include "shell/gtk_shell.h"

int main(int argc, char** argv) {
  // Attachments and links open in the desktop's own programs.
  ormel::install_opener(std::make_shared<ormel::GioOpener>());
  return ormel::shell::run_app(argc, argv);
}
