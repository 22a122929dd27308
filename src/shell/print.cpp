// WebKitGTK draws no CSS margin boxes, so the page's own "Sida n av m" never reaches the
// paper. The page is therefore printed in two steps: WebKit writes it, on the paper the user
// chose in the dialog, into a PDF of our own; a GTK print operation then puts those pages on
// the chosen printer and writes the number into the bottom margin of each.
#include "shell/print.h"

#include <glib/gstdio.h>
#include <libintl.h>
#include <poppler.h>

#include <string>

#include "shell/texts.h"
#include "util/utf8_text.h"

namespace ormel::shell {
namespace {

constexpr double MARGIN_MM = 15;  // the page box's margin of the page's print rules
constexpr double POINTS_PER_MM = 72.0 / 25.4;
constexpr const char* NUMBER_FONT = "Segoe UI, system-ui, sans-serif 10";
constexpr double NUMBER_GREY = 0x55 / 255.0;

struct Job {
  WebKitWebView* view = nullptr;
  GtkPrintSettings* chosen = nullptr;  // the dialog's answer
  GtkPageSetup* paper = nullptr;
  std::string dir;  // a private folder for the PDF
  std::string pdf;
  PopplerDocument* document = nullptr;
  bool failed = false;
};

void free_job(Job* job) {
  if (job->chosen) g_object_unref(job->chosen);
  if (job->paper) g_object_unref(job->paper);
  if (job->document) g_object_unref(job->document);
  if (!job->pdf.empty()) g_unlink(job->pdf.c_str());
  if (!job->dir.empty()) g_rmdir(job->dir.c_str());
  g_object_unref(job->view);
  delete job;
}

void on_rendered(WebKitPrintOperation* render, gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (!job->failed) {
    gchar* uri = g_filename_to_uri(job->pdf.c_str(), nullptr, nullptr);
    job->document = uri ? poppler_document_new_from_file(uri, nullptr, nullptr) : nullptr;
    g_free(uri);
    job->failed = !job->document || poppler_document_get_n_pages(job->document) < 1;
  }
  g_object_unref(render);
}

// The dialog has been answered: WebKit writes the page with the chosen paper into the PDF.
void on_begin_print(GtkPrintOperation* op, GtkPrintContext* context, gpointer data) {
  auto* job = static_cast<Job*>(data);
  GtkPrintSettings* chosen = gtk_print_operation_get_print_settings(op);
  job->chosen = chosen ? gtk_print_settings_copy(chosen) : gtk_print_settings_new();
  job->paper = gtk_page_setup_copy(gtk_print_context_get_page_setup(context));
  gchar* dir = g_dir_make_tmp("ormel-utskrift-XXXXXX", nullptr);
  if (!dir) {
    job->failed = true;
    return;
  }
  job->dir = dir;
  g_free(dir);
  job->pdf = job->dir + "/sidor.pdf";
  gchar* uri = g_filename_to_uri(job->pdf.c_str(), nullptr, nullptr);
  // All pages once, as a file: the range, copies and order the user chose apply below.
  GtkPrintSettings* settings = gtk_print_settings_copy(job->chosen);
  gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set_print_pages(settings, GTK_PRINT_PAGES_ALL);
  gtk_print_settings_set_page_set(settings, GTK_PAGE_SET_ALL);
  gtk_print_settings_set_n_copies(settings, 1);
  gtk_print_settings_set_reverse(settings, FALSE);
  gtk_print_settings_set_number_up(settings, 1);
  g_free(uri);
  // The page's margins, whatever the printer's defaults: the numbers go into the bottom one.
  GtkPageSetup* setup = gtk_page_setup_copy(job->paper);
  gtk_page_setup_set_top_margin(setup, MARGIN_MM, GTK_UNIT_MM);
  gtk_page_setup_set_bottom_margin(setup, MARGIN_MM, GTK_UNIT_MM);
  gtk_page_setup_set_left_margin(setup, MARGIN_MM, GTK_UNIT_MM);
  gtk_page_setup_set_right_margin(setup, MARGIN_MM, GTK_UNIT_MM);

  WebKitPrintOperation* render = webkit_print_operation_new(job->view);
  webkit_print_operation_set_print_settings(render, settings);
  webkit_print_operation_set_page_setup(render, setup);
  g_object_unref(settings);
  g_object_unref(setup);
  g_signal_connect(render, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError*, gpointer d) {
                     static_cast<Job*>(d)->failed = true;
                   }),
                   job);
  g_signal_connect(render, "finished", G_CALLBACK(on_rendered), job);
  webkit_print_operation_print(render);
}

// Asked again and again until the PDF is there (or could not be made).
gboolean on_paginate(GtkPrintOperation* op, GtkPrintContext*, gpointer data) {
  auto* job = static_cast<Job*>(data);
  if (job->failed) {
    // Pages without numbers rather than none: WebKit prints straight to the chosen printer.
    if (job->chosen && job->paper) {
      WebKitPrintOperation* plain = webkit_print_operation_new(job->view);
      webkit_print_operation_set_print_settings(plain, job->chosen);
      webkit_print_operation_set_page_setup(plain, job->paper);
      g_signal_connect(plain, "finished", G_CALLBACK(g_object_unref), nullptr);
      webkit_print_operation_print(plain);
    }
    gtk_print_operation_cancel(op);
    return TRUE;
  }
  if (!job->document) return FALSE;
  gtk_print_operation_set_n_pages(op, poppler_document_get_n_pages(job->document));
  return TRUE;
}

void on_draw_page(GtkPrintOperation*, GtkPrintContext* context, gint index, gpointer data) {
  auto* job = static_cast<Job*>(data);
  PopplerPage* page = poppler_document_get_page(job->document, index);
  if (!page) return;
  cairo_t* cr = gtk_print_context_get_cairo_context(context);
  cairo_save(cr);
  poppler_page_render_for_printing(page, cr);
  cairo_restore(cr);
  double width = 0, height = 0;
  poppler_page_get_size(page, &width, &height);
  g_object_unref(page);

  const int pages = poppler_document_get_n_pages(job->document);
  std::string number =
      fill_text(PAGE_NUMBER_TEXT, {std::to_string(index + 1), std::to_string(pages)});
  PangoLayout* layout = gtk_print_context_create_pango_layout(context);
  PangoFontDescription* font = pango_font_description_from_string(NUMBER_FONT);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_text(layout, number.c_str(), -1);
  int text_width = 0, text_height = 0;
  pango_layout_get_size(layout, &text_width, &text_height);
  const double margin = MARGIN_MM * POINTS_PER_MM;
  // Right-aligned with the text above it, in the middle of the bottom margin.
  cairo_move_to(cr, width - margin - text_width / double(PANGO_SCALE),
                height - margin / 2 - text_height / double(PANGO_SCALE) / 2);
  cairo_set_source_rgb(cr, NUMBER_GREY, NUMBER_GREY, NUMBER_GREY);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
}

}  // namespace

void print_with_page_numbers(WebKitWebView* view, GtkWindow* parent) {
  auto* job = new Job{WEBKIT_WEB_VIEW(g_object_ref(view))};
  GtkPrintOperation* op = gtk_print_operation_new();
  // Points from the paper's corner, as the PDF's pages are laid out.
  gtk_print_operation_set_use_full_page(op, TRUE);
  gtk_print_operation_set_unit(op, GTK_UNIT_POINTS);
  gtk_print_operation_set_allow_async(op, TRUE);
  g_signal_connect(op, "begin-print", G_CALLBACK(on_begin_print), job);
  g_signal_connect(op, "paginate", G_CALLBACK(on_paginate), job);
  g_signal_connect(op, "draw-page", G_CALLBACK(on_draw_page), job);
  g_signal_connect(op, "done",
                   G_CALLBACK(+[](GtkPrintOperation* o, GtkPrintOperationResult, gpointer d) {
                     free_job(static_cast<Job*>(d));
                     g_object_unref(o);
                   }),
                   job);
  // "done" ends the job and the operation, however the run ends.
  gtk_print_operation_run(op, GTK_PRINT_OPERATION_ACTION_PRINT_DIALOG, parent, nullptr);
}

}  // namespace ormel::shell
