// Ormel: start-up. The window comes later; for now the program runs its back end headless.
#include <cstdio>

int main() {
  std::puts("ormel: the window is not built yet; use scripts/harness to drive the back end.");
  return 0;
}
