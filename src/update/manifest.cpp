/*
 * Parses the update manifest text into a Manifest, checking its members in order (version, notes,
 * url, signature) and returning the first fault it meets.
 */
#include "update/manifest.h"

#include "update/fetch.h"
#include "update/version.h"
#include "util/json.h"

namespace ormel {
namespace {

Fallible<std::string> text_member(const Json& j, const char* key, bool optional) {
  auto it = j.find(key);
  // Absent and JSON null are treated alike: an optional member becomes empty text, a required one
  // fails.
  if (it == j.end() || it->is_null()) {
    if (optional) return std::string();
    return UpdateFault{std::string("manifest: no ") + key};
  }
  if (!it->is_string()) return UpdateFault{std::string("manifest: ") + key + " is not text"};
  return it->get<std::string>();
}

}  // namespace

Fallible<Manifest> read_manifest(std::string_view text) {
  // Parsed without exceptions: malformed text gives a discarded value instead of a throw.
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return UpdateFault{"manifest: not a JSON object"};
  Manifest m;
  auto version = text_member(j, "version", false);
  if (!version) return version.take_error();
  // Comparing with "0" serves only to see whether the version can be read; the comparison's result
  // is not kept.
  if (!compare_versions(*version, "0")) return UpdateFault{"manifest: unreadable version"};
  m.version = std::move(*version);
  auto notes = text_member(j, "notes", true);
  if (!notes) return notes.take_error();
  m.notes = std::move(*notes);
  auto url = text_member(j, "url", false);
  if (!url) return url.take_error();
  // A manifest whose address is not https fails as a whole.
  if (!is_https_url(*url)) return UpdateFault{"manifest: the url is not https"};
  m.url = std::move(*url);
  auto sig_text = text_member(j, "signature", false);
  if (!sig_text) return sig_text.take_error();
  auto sig = read_minisign_signature(*sig_text);
  if (!sig) return sig.take_error();
  m.signature = std::move(*sig);
  return m;
}

}  // namespace ormel
