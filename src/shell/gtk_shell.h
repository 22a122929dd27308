#pragma once
// The program's main function: the GTK window around the page, start-up and exit.

namespace ormel::shell {

// Builds the application, opens the window (or brings forward the one of a copy that runs
// already) and runs the event loop; the process ends inside it.
int run_app(int argc, char** argv);

}  // namespace ormel::shell
