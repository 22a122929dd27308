#pragma once
// Printing the page with its pages numbered.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ormel::shell {

// Opens the system's print dialog over `parent` and prints what the page prints, with
// "Sida n av m" at the bottom right of every sheet. Returns at once; the dialog and the
// printing run in the main loop.
void print_with_page_numbers(WebKitWebView* view, GtkWindow* parent);

}  // namespace ormel::shell
