/*
 * Turns a target into a URI for GIO's default handler: an http or https address, its scheme
 * matched in any case, goes as written; anything else is taken as a path, made absolute against
 * the working directory and converted to a file URI.
 */
#include "platform/gio_opener.h"

#include <gio/gio.h>

#include <filesystem>

namespace ormel {
namespace {

bool is_web_address(const std::string& target) {
  char* scheme = g_uri_parse_scheme(target.c_str());
  if (!scheme) return false;
  bool web = g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0;
  g_free(scheme);
  return web;
}

}  // namespace

Expected<void, std::string> GioOpener::open(const std::string& target) {
  std::string uri;
  if (is_web_address(target)) {
    uri = target;
  } else {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::absolute(target, ec);
    if (ec) return ec.message();
    GError* error = nullptr;
    char* file_uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    // Each failure, whether of the path, the conversion or the launch, returns its text as the
    // error, or a fixed text when GIO gave no GError.
    if (!file_uri) {
      std::string message = error ? error->message : "ogiltig sökväg";
      if (error) g_error_free(error);
      return message;
    }
    uri = file_uri;
    g_free(file_uri);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "okänt fel";
    if (error) g_error_free(error);
    return message;
  }
  return {};
}

}  // namespace ormel
