#pragma once
// GMime needs one global initialisation before any of its functions runs; g_mime_init itself
// is not safe to call from two threads at once, so every user goes through this.

namespace ormel {

// Initialises GMime once for the process (thread-safe; later calls return at once).
void ensure_gmime();

}  // namespace ormel
