// The window: one GtkApplication ("se.ormel.mail") with one window "main" holding a WebKit
// view of the page at ormel://app/. Calls of the page arrive through the script message
// handler "ormel" and go to the dispatcher; answers and events go back on the main thread.
#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/production_commands.h"
#include "app/setup.h"
#include "bridge/json_lines.h"
#include "commands/dispatcher.h"
#include "core/file_dialog.h"
#include "platform/gio_network.h"
#include "platform/secret_store.h"
#include "platform/xdg_autostart.h"
#include "platform/self_process.h"
#include "shell/assets.h"
#include "shell/config.h"
#include "shell/print.h"
#include "shell/quit.h"
#include "shell/script_interface.h"
#include "shell/texts.h"
#include "update/updater.h"
#include "util/utf8_text.h"

namespace ormel::shell {
namespace {

const auto g_process_start = std::chrono::steady_clock::now();

// ORMEL_TRACE_CALLS=1: one line on standard error per answered call and per event handed to
// the page (the name and the time since start; never arguments, results or payloads). For
// measuring start-up and for the window tests.
bool trace_calls() {
  static const bool on = [] {
    const char* v = std::getenv("ORMEL_TRACE_CALLS");
    return v && *v && std::string(v) != "0";
  }();
  return on;
}

double ms_since_start() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                   g_process_start)
      .count();
}

// One line on standard error.
void say(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

void trace(const char* step) {
  if (trace_calls()) std::fprintf(stderr, "ormel: %s after %.1f ms\n", step, ms_since_start());
}

// Runs `fn` on the main thread (at once when called there).
void post_to_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// WebKit's network process writes the page's local storage to disk on a short timer of its
// own, and loses what is still pending when this process ends. The page stores things right
// before the end (the mail being written, the update just started), so once the window is
// gone the end waits until that timer has surely run.
constexpr auto PAGE_STORAGE_GRACE = std::chrono::milliseconds(1500);
std::atomic<int64_t> g_hidden_at_ms{-1};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void wait_for_page_storage_since(int64_t since_ms) {
  const int64_t left = since_ms + PAGE_STORAGE_GRACE.count() - steady_ms();
  if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
}

void hide_window(GtkWidget* window) {
  int64_t unset = -1;
  g_hidden_at_ms.compare_exchange_strong(unset, steady_ms());
  gtk_widget_hide(window);
}

[[noreturn]] void end_process(int code) {
  const int64_t hidden_at = g_hidden_at_ms.load();
  if (hidden_at >= 0) wait_for_page_storage_since(hidden_at);
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads still use the shared state: no static destructors.
  _exit(code);
}

struct Shell {
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::string> args;
  bool autostart = false;
  // The window shown while this start waits for an ending copy; the program's window once
  // that copy has ended.
  GtkWidget* waiting_window = nullptr;
  std::unique_ptr<Dispatcher> dispatcher;
  std::shared_ptr<AppState> state;
  std::string index_policy;  // with the hash source of app.js
  std::string asset_policy;
  UpdateTrial update_trial;  // the first start after an update, until its start got through
  // The page's web process ended this many times in a row, none of its pages living
  // PAGE_SETTLED long; and when the page was last loaded again.
  int page_losses = 0;
  int64_t page_reloaded_ms = 0;
};

Shell* g_shell = nullptr;

// The action by which a copy that is ending (its window closed, its queues still flushing, for
// up to a minute while a send waits for the server's reply) tells a new start so.
constexpr const char* ENDING_ACTION = "ending";
// How long a new start waits for such a copy to end before it hands over all the same: longer
// than the quit's longest wait.
constexpr auto ENDING_COPY_WAIT = std::chrono::seconds(90);
constexpr auto ENDING_COPY_LOOK = std::chrono::milliseconds(250);

// This program's application, registered on the session bus: this process's own, or a proxy
// of the copy that runs already (remote). Null with `failure` set when it cannot be made.
GtkApplication* registered_app(std::string& failure) {
  GtkApplication* app = gtk_application_new(APP_ID, G_APPLICATION_DEFAULT_FLAGS);
  if (!app) {
    failure = "GtkApplication";
    return nullptr;
  }
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    failure = error ? error->message : "";
    if (error) g_error_free(error);
    g_object_unref(app);
    return nullptr;
  }
  return app;
}

// The copy that runs is ending: it offers the ending action (the proxy reads its actions when
// it is registered).
bool remote_is_ending(GtkApplication* app) {
  return g_application_get_is_remote(G_APPLICATION(app)) &&
         g_action_group_has_action(G_ACTION_GROUP(app), ENDING_ACTION);
}

// --- exit -------------------------------------------------------------------------------

// Every way the user or the system asks the program to end comes here: the window closed,
// SIGTERM/SIGINT/SIGHUP, and the quit thread's own request once the flush is done.
void exit_request(std::optional<int> code) {
  auto exit_fn = [](int c) {
    post_to_main([c] { exit_request(c); });
    // Should the main loop be unable to take the request, end anyway.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    end_process(c);
  };
  if (on_exit_request(g_shell->state, code, exit_fn) == ExitDecision::Pass)
    end_process(code.value_or(0));
  // Held while the queues flush, without a window: a start meanwhile must not hand over to
  // this copy, which will show none. It learns so from this action (run_app).
  GSimpleAction* ending = g_simple_action_new(ENDING_ACTION, nullptr);
  g_action_map_add_action(G_ACTION_MAP(g_shell->app), G_ACTION(ending));
  g_object_unref(ending);
}

// The user or the system ends the program on purpose (the window closed, a logout): a first
// start after an update that has not got through yet is no failed start.
void user_quit() {
  g_shell->update_trial.quit();
  exit_request(std::nullopt);
}

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  // The window goes at once; the process lives on without it while the queues flush.
  hide_window(window);
  user_quit();
  return TRUE;
}

gboolean on_signal(gpointer) {
  if (g_shell->window) hide_window(g_shell->window);
  user_quit();
  return G_SOURCE_CONTINUE;
}

// --- the window's side of the back end ----------------------------------------------------

class WebEventSink final : public EventSink {
 public:
  void emit(const std::string& name, const std::string& payload_json) override {
    std::string script = event_delivery_script(name, payload_json);
    post_to_main([name, script = std::move(script)] {
      if (!g_shell->view) return;
      if (trace_calls())
        std::fprintf(stderr, "ormel: event %s after %.1f ms\n", name.c_str(), ms_since_start());
      webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }
};

class GtkWindowOps final : public WindowOps {
 public:
  // Called from the setup hook on the main thread, before the window is shown, so an
  // iconified window starts as an icon.
  bool minimize(const std::string& label) override {
    if (label != MAIN_WINDOW_LABEL) return false;
    post_to_main([] {
      if (g_shell->window) gtk_window_iconify(GTK_WINDOW(g_shell->window));
    });
    return true;
  }
  bool set_title(const std::string& title) override {
    post_to_main([title] {
      if (g_shell->window) gtk_window_set_title(GTK_WINDOW(g_shell->window), title.c_str());
    });
    return true;
  }
  // The unread picture goes onto the window's icon (the desktop's taskbar or dock shows it);
  // an empty picture gives the plain icon back.
  bool set_unread_picture(const std::vector<uint8_t>& rgba) override {
    if (!rgba.empty() && rgba.size() != UNREAD_PICTURE_BYTES) return false;
    post_to_main([rgba] {
      if (!g_shell->window) return;
      if (rgba.empty()) {
        gtk_window_set_icon(GTK_WINDOW(g_shell->window), nullptr);
        return;
      }
      if (GdkPixbuf* icon = icon_with_unread_picture(rgba)) {
        gtk_window_set_icon(GTK_WINDOW(g_shell->window), icon);
        g_object_unref(icon);
      }
    });
    return true;
  }
  // Always from an idle callback, never at once: the page's call is answered first.
  Expected<void, std::string> print() override {
    if (!g_shell->view || !g_shell->window) return std::string(NO_WINDOW_CAUSE);
    g_idle_add(
        [](gpointer) -> gboolean {
          if (!g_shell->view || !g_shell->window) return G_SOURCE_REMOVE;
          print_with_page_numbers(g_shell->view, GTK_WINDOW(g_shell->window));
          return G_SOURCE_REMOVE;
        },
        nullptr);
    return {};
  }

 private:
  static constexpr int ICON_SIDE = 64;
  static constexpr int PICTURE_SIDE = 32;
  static constexpr size_t UNREAD_PICTURE_BYTES = PICTURE_SIDE * PICTURE_SIDE * 4;

  // The program's icon at 64 x 64 with the 32 x 32 picture over its lower right quarter; the
  // picture alone where the icon theme has no icon of ours. Null when it cannot be made.
  static GdkPixbuf* icon_with_unread_picture(const std::vector<uint8_t>& rgba) {
    GdkPixbuf* icon = nullptr;
    if (GdkPixbuf* themed = gtk_icon_theme_load_icon(gtk_icon_theme_get_default(), APP_ID,
                                                     ICON_SIDE, GTK_ICON_LOOKUP_FORCE_SIZE,
                                                     nullptr)) {
      icon = gdk_pixbuf_add_alpha(themed, FALSE, 0, 0, 0);
      g_object_unref(themed);
    }
    if (!icon) {
      icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, ICON_SIDE, ICON_SIDE);
      if (!icon) return nullptr;
      gdk_pixbuf_fill(icon, 0);
    }
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* picture = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                   PICTURE_SIDE, PICTURE_SIDE, PICTURE_SIDE * 4);
    g_bytes_unref(bytes);
    if (!picture) {
      g_object_unref(icon);
      return nullptr;
    }
    int at = ICON_SIDE - PICTURE_SIDE;
    gdk_pixbuf_composite(picture, icon, at, at, PICTURE_SIDE, PICTURE_SIDE, at, at, 1.0, 1.0,
                         GDK_INTERP_NEAREST, 255);
    g_object_unref(picture);
    return icon;
  }
};

// The system's open-file dialog (through the desktop portal where there is one). Called on a
// pool thread, which waits while the main thread shows the dialog.
class GtkFileDialog final : public FileDialog {
 public:
  std::optional<std::vector<std::string>> open_files(const std::string& title) override {
    if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;  // would deadlock
    auto done = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
    auto answer = done->get_future();
    post_to_main([title, done] {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
      gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
      // In the user's own files: the system's choice is an often empty "Recent" list.
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
      auto* pending = new std::shared_ptr<std::promise<std::optional<std::vector<std::string>>>>(done);
      g_signal_connect_data(
          dialog, "response",
          G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
            auto& promise = **static_cast<std::shared_ptr<
                std::promise<std::optional<std::vector<std::string>>>>*>(data);
            std::optional<std::vector<std::string>> picked;
            if (response == GTK_RESPONSE_ACCEPT) {
              picked.emplace();
              GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
              for (GSList* f = files; f; f = f->next) {
                // Entries that are no local file are left out.
                if (char* path = g_file_get_path(G_FILE(f->data))) {
                  picked->emplace_back(path);
                  g_free(path);
                }
              }
              g_slist_free_full(files, g_object_unref);
            }
            promise.set_value(std::move(picked));
            g_object_unref(d);
          }),
          pending,
          [](gpointer data, GClosure*) {
            delete static_cast<std::shared_ptr<
                std::promise<std::optional<std::vector<std::string>>>>*>(data);
          },
          GConnectFlags(0));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    return answer.get();
  }
};

// --- the page's origin ----------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string prefix = std::string(APP_ORIGIN) + "/";
  std::optional<Asset> asset;
  if (uri.compare(0, prefix.size(), prefix) == 0) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    asset = find_asset(path);
  }
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  bool is_index = asset->content_type.rfind("text/html", 0) == 0;
  if (is_index) trace("page asked for");
  gsize size = asset->body.size();
  GBytes* bytes = g_bytes_new(asset->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(
      headers, "Content-Security-Policy",
      (is_index ? g_shell->index_policy : g_shell->asset_policy).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool is_own_page(const char* uri) {
  std::string prefix = std::string(APP_ORIGIN) + "/";
  return uri && std::string(uri).compare(0, prefix.size(), prefix) == 0;
}

// Only the page itself is ever shown: no navigation away from it, no new windows. Links go
// to the browser only through open_url.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string u = uri ? uri : "";
    if (is_own_page(uri) || u == "about:blank" || u == "about:srcdoc") {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is downloaded into the window.
    if (!webkit_response_policy_decision_is_mime_type_supported(
            WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

// --- calls of the page ------------------------------------------------------------------------

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  auto answer = [pending](const std::string& name, Answer a) {
    if (trace_calls())
      std::fprintf(stderr, "ormel: answered %s %s after %.1f ms\n", name.c_str(),
                   a.ok ? "ok" : "err", ms_since_start());
    std::string text = (a.ok ? "o" : "e") + a.json;
    post_to_main([pending, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
      delete pending;
      // The page runs and the back end answers it: the first start of a new program got
      // through (until now a broken page could keep a program that can never fetch a fix).
      g_shell->update_trial.confirm();
    });
  };
  // Calls come from the page at our own origin only.
  if (!g_shell->view || !is_own_page(webkit_web_view_get_uri(g_shell->view)) ||
      !jsc_value_is_string(message)) {
    answer("?", Answer{false, dump_compact(Json("refused"))});
    return TRUE;
  }
  char* raw = jsc_value_to_string(message);
  auto call = read_call(raw);
  g_free(raw);
  if (!call) {
    answer("?", Answer{false, dump_compact(Json("malformed call"))});
    return TRUE;
  }
  std::string name = call->cmd;
  if (!call->args.is_object()) call->args = Json::object();
  g_shell->dispatcher->deliver(name, std::move(call->args),
                               [name, answer](Answer a) { answer(name, std::move(a)); });
  return TRUE;
}

// --- a page whose web process ended ----------------------------------------------------------

// A page that loses its web process again before it has lived PAGE_SETTLED is loaded again
// after a growing pause (1, 2, 4, 8 s); after that many losses in a row the window is left as
// it is. An answer to the page counts for nothing here: a page may answer and die at once,
// and a page that did would otherwise be loaded again at once, for ever.
constexpr int MAX_PAGE_LOSSES = 5;
constexpr int64_t PAGE_SETTLED_MS = 30000;

// The web process ended (a mail that crashed the engine, memory, a kill): the window would
// stay blank and deaf. The page is loaded again and tells the user; it does not open the mail
// it was showing.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  // Ended on purpose (by WebKit itself, say when it changes processes): nothing was lost.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    trace("web process ended on purpose");
    return;
  }
  if (g_shell->state && g_shell->state->quitting.load()) return;
  if (steady_ms() - g_shell->page_reloaded_ms >= PAGE_SETTLED_MS) g_shell->page_losses = 0;
  const int losses = g_shell->page_losses++;
  trace(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "web process ended (memory)"
                                                           : "web process ended");
  if (losses >= MAX_PAGE_LOSSES) return;
  auto reload = +[](gpointer data) -> gboolean {
    g_shell->page_reloaded_ms = steady_ms();
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(data), RECOVERED_PAGE);
    return G_SOURCE_REMOVE;
  };
  if (losses == 0) {
    reload(view);
  } else {
    g_timeout_add_full(G_PRIORITY_DEFAULT, 1000u << (losses - 1), reload, g_object_ref(view),
                       g_object_unref);
  }
}

// --- the window -----------------------------------------------------------------------------

WebKitWebView* make_view(const std::filesystem::path& data_dir) {
  // Local storage and the rest of the page's own data live under the data folder.
  std::string web_data = (data_dir / "webbdata").string();
  std::string web_cache = (data_dir / "webbdata" / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", web_data.c_str(), "base-cache-directory", web_cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, APP_SCHEME, on_scheme_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), APP_SCHEME);
  g_signal_connect(context, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                     webkit_download_cancel(d);
                   }),
                   nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  gint double_click_ms = 0;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &double_click_ms, nullptr);
  std::string iface = script_interface_source(double_click_ms);
  WebKitUserScript* script = webkit_user_script_new(
      iface.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::ormel",
                   G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ormel",
                                                                          nullptr);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE,
      // Text and a few pictures need nothing the GPU draws better; without it the page is on
      // screen much sooner (no GL context, no shaders to compile on a first start).
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  // Working on the page (ORMEL_FRONTEND_DIR): its console goes to standard output.
  if (const char* d = std::getenv("ORMEL_FRONTEND_DIR"); d && *d)
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings",
                                            settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  GdkRGBA background;
  if (gdk_rgba_parse(&background, PAGE_BACKGROUND))
    webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

// The program's title, size, icon and the page's background on a new top-level window.
void dress_window(GtkWidget* window) {
  gtk_window_set_title(GTK_WINDOW(window), PRODUCT_NAME);
  gtk_window_set_default_size(GTK_WINDOW(window), WINDOW_WIDTH, WINDOW_HEIGHT);
  gtk_window_set_icon_name(GTK_WINDOW(window), APP_ID);
  // Before the page's first frame the window shows its own background: the page's colour,
  // not the theme's grey.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = std::string("window { background: ") + PAGE_BACKGROUND + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // Until GTK first draws it, the X server fills a new window with the window's own
  // background: black unless it is given one.
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     GdkRGBA bg;
                     if (!gdk_rgba_parse(&bg, PAGE_BACKGROUND)) return;
                     G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                     gdk_window_set_background_rgba(gtk_widget_get_window(w), &bg);
                     G_GNUC_END_IGNORE_DEPRECATIONS
                   }),
                   nullptr);
}

void start_window(GtkApplication* app) {
  Shell& s = *g_shell;
  std::filesystem::path data_dir = default_data_dir();

  if (s.waiting_window) {
    // The window that said this start waits becomes the program's: its words give way to the
    // page.
    s.window = s.waiting_window;
    s.waiting_window = nullptr;
    g_signal_handlers_disconnect_matched(s.window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         &s.waiting_window);
    if (GtkWidget* words = gtk_bin_get_child(GTK_BIN(s.window))) gtk_widget_destroy(words);
    gtk_window_set_application(GTK_WINDOW(s.window), app);
    if (GdkWindow* w = gtk_widget_get_window(s.window)) gdk_window_set_cursor(w, nullptr);
  } else {
    s.window = gtk_application_window_new(app);
    dress_window(s.window);
  }
  s.view = make_view(data_dir);
  // The page's smallest size is the window's: the user cannot make it smaller.
  gtk_widget_set_size_request(GTK_WIDGET(s.view), WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
  gtk_container_add(GTK_CONTAINER(s.window), GTK_WIDGET(s.view));
  g_signal_connect(s.window, "delete-event", G_CALLBACK(on_delete), nullptr);

  // The setup hook: state, database, accounts, worker threads.
  ShellServices services;
  services.args = s.args;
  services.events = std::make_shared<WebEventSink>();
  auto window_ops = std::make_shared<GtkWindowOps>();
  services.window = window_ops;
  services.credentials = std::make_shared<SecretServiceStore>();
  services.network = std::make_shared<GioNetworkMonitor>();
  services.data_dir = data_dir;
  // The web processes start now and the setup runs meanwhile. Nothing of the page reaches
  // us before the setup is done: its requests and calls come through this (main) thread's
  // loop, which runs again only when the setup has returned.
  g_signal_connect(s.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_COMMITTED) trace("page committed");
                     if (e == WEBKIT_LOAD_FINISHED) trace("page loaded");
                   }),
                   nullptr);
  webkit_web_view_load_uri(s.view, START_PAGE);
  trace("window made");
  auto outcome = setup_app(services);
  trace("set up");
  if (!outcome) {
    say(fill_text(START_FAILED_TEXT, {outcome.error().message}));
    end_process(1);
  }
  if (outcome->another_copy_running) {
    // Another copy (of another session) keeps this data folder.
    say(ALREADY_RUNNING_TEXT);
    s.update_trial.withdraw();
    end_process(0);
  }
  s.state = outcome->state;
  install_updater(std::make_shared<Updater>(build_update_settings(APP_VERSION),
                                            std::make_shared<SelfProcess>(s.args, [] {
                                              wait_for_page_storage_since(steady_ms());
                                            })));
  s.dispatcher = std::make_unique<Dispatcher>(production_commands(), window_ops);
  s.dispatcher->set_file_dialog(std::make_shared<GtkFileDialog>());
  s.dispatcher->set_autostart_file(std::make_shared<XdgAutostart>());
  s.dispatcher->set_state(s.state);

  gtk_widget_show_all(s.window);
}

void on_activate(GtkApplication* app, gpointer) {
  Shell& s = *g_shell;
  if (!s.window) {
    trace("activated");
    start_window(app);
    return;
  }
  // A second start of the program: bring the window forward (not while ending).
  if (s.state && s.state->quitting.load()) return;
  gtk_window_present(GTK_WINDOW(s.window));
}

// --- a start while the last copy ends ------------------------------------------------------

// The window of a start that waits for the copy before it to end: at once, with a few calm
// words, a spinner and the busy pointer, so that nobody wonders whether the click was heard.
// Closing it ends this start.
GtkWidget* make_waiting_window() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  dress_window(window);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rules = std::string("label { color: ") + PAGE_TEXT_COLOUR +
                            "; font-size: 15pt; } label#heading { font-size: 22pt; }";
  gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 24);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* spinner = gtk_spinner_new();
  gtk_widget_set_size_request(spinner, 48, 48);
  gtk_spinner_start(GTK_SPINNER(spinner));
  GtkWidget* heading = gtk_label_new(FINISHING_HEADING);
  gtk_widget_set_name(heading, "heading");
  GtkWidget* text = gtk_label_new(FINISHING_TEXT);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 40);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  for (GtkWidget* w : {spinner, heading, text}) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
  }
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                     GdkCursor* busy = gdk_cursor_new_from_name(gtk_widget_get_display(w), "progress");
                     gdk_window_set_cursor(gtk_widget_get_window(w), busy);
                     if (busy) g_object_unref(busy);
                   }),
                   nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     // The program was never started here: nothing of it was tried.
                     trace("the waiting window closed");
                     g_shell->update_trial.withdraw();
                     end_process(0);
                   }),
                   &g_shell->waiting_window);
  gtk_widget_show_all(window);
  return window;
}

// A start that finds the copy before it ending (its window gone, its queues still flushing for
// up to a minute): handed over to, that copy would show nothing. This start shows its own
// window at once and waits (ENDING_COPY_WAIT at most) until that copy has ended and the
// program's name on the bus is this start's; the window then becomes the program's. While it
// waits it holds a name of its own, so that a further start brings this window forward instead
// of waiting beside it. False when this start is not to go on: another start waits already
// (its window was brought forward). Closing the window ends this start.
bool wait_for_ending_copy(Shell& shell, char* only_name[], std::string& failure) {
  trace("waiting for the ending copy");
  GApplication* waiting = g_application_new(WAITING_APP_ID, G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (waiting && !g_application_register(waiting, nullptr, &error)) {
    if (error) g_error_free(error);
    g_object_unref(waiting);
    waiting = nullptr;  // no name of its own: it waits all the same
  }
  if (waiting && g_application_get_is_remote(waiting)) {
    trace("another start waits already");
    g_application_run(waiting, 1, only_name);  // its window comes forward
    g_object_unref(waiting);
    return false;
  }
  shell.waiting_window = make_waiting_window();
  trace("waiting window shown");
  if (waiting) {
    g_signal_connect(waiting, "activate", G_CALLBACK(+[](GApplication*, gpointer) {
                       if (g_shell->waiting_window)
                         gtk_window_present(GTK_WINDOW(g_shell->waiting_window));
                     }),
                     nullptr);
  }
  struct Wait {
    Shell& shell;
    std::string& failure;
    GMainLoop* loop;
    std::chrono::steady_clock::time_point until;
  } wait{shell, failure, g_main_loop_new(nullptr, FALSE),
         std::chrono::steady_clock::now() + ENDING_COPY_WAIT};
  // A registration in the moment that copy ends can fail (its name goes between the bus's
  // answer and the question to it): tried again like the rest.
  g_timeout_add(static_cast<guint>(ENDING_COPY_LOOK.count()), +[](gpointer data) -> gboolean {
    auto& w = *static_cast<Wait*>(data);
    if (w.shell.app) g_object_unref(w.shell.app);
    w.shell.app = registered_app(w.failure);
    if (w.shell.app && !remote_is_ending(w.shell.app)) {
      g_main_loop_quit(w.loop);
      return G_SOURCE_REMOVE;
    }
    if (std::chrono::steady_clock::now() >= w.until) {
      g_main_loop_quit(w.loop);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, &wait);
  g_main_loop_run(wait.loop);
  g_main_loop_unref(wait.loop);
  // The program's name is this start's now (or the wait is over): the waiting name goes, so
  // that the next start finds the program itself.
  if (waiting) g_object_unref(waiting);
  return true;
}

}  // namespace

int run_app(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  static Shell shell;
  g_shell = &shell;
  for (int i = 0; i < argc; ++i) shell.args.emplace_back(argv[i]);
  answer_version_option(shell.args, APP_VERSION);
  // A new program is on trial from here on: whatever it dies in (the display, the bus, the
  // window, the page) puts the previous one back at the next start.
  shell.update_trial = settle_update(shell.args, APP_VERSION);
  for (int i = 1; i < argc; ++i)
    if (shell.args[static_cast<size_t>(i)] == AUTOSTART_ARG) shell.autostart = true;

  shell.index_policy = content_security_policy(app_script_hash_source());
  shell.asset_policy = content_security_policy();

  g_set_prgname(APP_ID);
  g_set_application_name(PRODUCT_NAME);
  if (!gtk_init_check(nullptr, nullptr)) {
    say(fill_text(START_FAILED_TEXT, {NO_DISPLAY_CAUSE}));
    shell.update_trial.withdraw();  // no start without a display: nothing was tried
    return 101;
  }
  trace("display opened");
  std::string failure;
  shell.app = registered_app(failure);
  if (!shell.app) {
    say(fill_text(START_FAILED_TEXT, {failure}));
    return 101;
  }
  trace("registered");
  // The copy that runs is ending, its window gone: handed over to, it would show none, and the
  // user's start would be lost. This start shows a window at once, waits for that copy to end
  // (a minute at most) and then is the program itself, in that window.
  char* only_name[] = {argv[0], nullptr};
  if (!shell.autostart && remote_is_ending(shell.app)) {
    if (!wait_for_ending_copy(shell, only_name, failure)) {
      shell.update_trial.withdraw();
      return 0;
    }
    if (!shell.app) {
      say(fill_text(START_FAILED_TEXT, {failure}));
      return 101;
    }
    trace("registered after the ending copy");
  }
  if (g_application_get_is_remote(G_APPLICATION(shell.app))) {
    // Another copy runs in this session. A start at login changes nothing; any other start
    // brings its window forward (the run sends the activation there and returns).
    shell.update_trial.withdraw();
    if (!shell.autostart) g_application_run(G_APPLICATION(shell.app), 1, only_name);
    return 0;
  }
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), nullptr);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_signal, nullptr);

  // Our own arguments are not GTK's: the application sees only the program's name.
  int status = g_application_run(G_APPLICATION(shell.app), 1, only_name);
  // The loop ends only through end_process; should it return, leave the same way.
  end_process(status);
}

}  // namespace ormel::shell
