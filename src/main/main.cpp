// Ormel: start-up. Until the window exists the program runs its back end without one: the
// accounts are read, the local store is opened and kept in step, and the queues are worked
// until the program is asked to stop.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "app/setup.h"
#include "platform/gio_opener.h"
#include "platform/secret_store.h"

int main(int argc, char** argv) {
  // A write to a connection the server closed must fail with EPIPE, not end the program.
  signal(SIGPIPE, SIG_IGN);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // inherited by every thread

  ormel::ShellServices services;
  for (int i = 0; i < argc; ++i) services.args.emplace_back(argv[i]);
  services.credentials = std::make_shared<ormel::SecretServiceStore>();
  ormel::install_opener(std::make_shared<ormel::GioOpener>());

  auto outcome = ormel::setup_app(services);
  if (!outcome) {
    std::fprintf(stderr, "kunde inte starta programmet: %s\n", outcome.error().message.c_str());
    return 1;
  }
  if (outcome->another_copy_running) {
    std::fprintf(stderr, "Ormel körs redan.\n");
    return 0;
  }
  std::fprintf(stderr, "Ormel körs (utan fönster). Avsluta med Ctrl+C.\n");
  int sig = 0;
  sigwait(&stop_signals, &sig);
  outcome->state->quitting.store(true);
  // Worker threads still hold the state: leave without static destructors.
  _exit(0);
}
