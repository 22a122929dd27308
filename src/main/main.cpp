// Ormel: the window, its page and the back end behind it.
#include "shell/gtk_shell.h"

int main(int argc, char** argv) { return ormel::shell::run_app(argc, argv); }
