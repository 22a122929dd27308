// The reading rows of the command table: opening a message, saving and opening attachments
// (all three on the blocking pool), picked-file information and opening a web link.
#include "commands/registry.h"
#include "read/attachment_files.h"
#include "read/attachments.h"
#include "read/file_info.h"
#include "read/open_message.h"
#include "read/opener.h"
#include "read/texts.h"
#include "util/utf8_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ormel {
namespace {

// Whether `host` (lower case) is a name every reader of addresses takes alike: labels of letters,
// digits, hyphens and underscores joined by dots (one dot may end it), or an IPv4 address in its
// plain dotted form, or a bracketed IPv6 address. A name whose last label is a number ("1.2.3.04",
// "0x7f") is read as an IPv4 address by some and as a name by others: only the plain form is
// taken.
bool plain_host(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6;
    return inner.find_first_not_of("0123456789abcdef:.") == std::string::npos &&
           inet_pton(AF_INET6, inner.c_str(), &v6) == 1;
  }
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return false;
  std::vector<std::string> labels;
  for (size_t from = 0;;) {
    const size_t dot = name.find('.', from);
    labels.push_back(name.substr(from, dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  for (const std::string& label : labels) {
    if (label.empty() || label.size() > 63 ||
        label.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos)
      return false;
  }
  const std::string& last = labels.back();
  const bool number = last.find_first_not_of("0123456789") == std::string::npos ||
                      (last.starts_with("0x") && last.find_first_not_of("0123456789abcdef", 2) == std::string::npos);
  if (!number) return true;
  if (labels.size() != 4) return false;
  for (const std::string& part : labels) {
    if (part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        (part.size() > 1 && part[0] == '0') || std::stoi(part) > 255)
      return false;
  }
  return true;
}

// A web address read whole, in the form it is opened in: "http" or "https" and "://" (the
// scheme in small letters), an optional user before "@", a host (plain_host, in small letters),
// an optional port from 0 to 65535 without leading zeros, and a path, query and fragment of
// printable ASCII. Empty for any other text: one the page's parser would refuse, or one that
// readers of addresses could read as leading to different hosts (a backslash, a second "@",
// white space or other characters outside printable ASCII, an odd port or host).
std::string parsed_web_address(const std::string& url) {
  const std::string link = trim_white_space(url);
  const size_t colon = link.find("://");
  if (colon == std::string::npos) return "";
  const std::string scheme = ascii_lower(link.substr(0, colon));
  if (scheme != "http" && scheme != "https") return "";
  for (unsigned char c : link) {
    if (c < 0x21 || c > 0x7E) return "";
  }
  const size_t from = colon + 3;
  const size_t end = std::min(link.find_first_of("/?#", from), link.size());
  std::string authority = link.substr(from, end - from);
  if (authority.find('\\') != std::string::npos || authority.find('[', 1) != std::string::npos) return "";
  std::string user;
  if (const size_t at = authority.find('@'); at != std::string::npos) {
    user = authority.substr(0, at + 1);
    authority.erase(0, at + 1);
    if (user.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:%@") !=
            std::string::npos ||
        user.find('@') != user.size() - 1)
      return "";
  }
  std::string port;
  if (const size_t c = authority.rfind(':'); c != std::string::npos && authority.find(']', c) == std::string::npos) {
    port = authority.substr(c + 1);
    authority.erase(c);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        (port.size() > 1 && port[0] == '0') || std::stoi(port) > 65535)
      return "";
    port = ":" + port;
  }
  const std::string host = ascii_lower(authority);
  if (!plain_host(host)) return "";
  return scheme + "://" + user + host + port + link.substr(end);
}

// Opens only an address read whole, and exactly as read: the browser gets the form checked here.
Status open_url(const std::string& url) {
  const std::string link = parsed_web_address(url);
  if (link.empty()) return CommandError::input(BAD_LINK_MESSAGE);
  if (!open_with_default_program(link)) return CommandError::other(NO_BROWSER_MESSAGE);
  return {};
}

}  // namespace

void register_read_commands(CommandTable& t) {
  const std::vector<ArgSpec> message_args = {
      {"account", ArgType::Text}, {"folder", ArgType::Text}, {"uid", ArgType::U32}};
  std::vector<ArgSpec> attachment_args = message_args;
  attachment_args.push_back({"index", ArgType::U64});

  t.push_back({"open_message", Route::Async, true, message_args,
               [](CommandCall& c) -> Result<Json> {
                 auto view = open_message(c.state, c.args.text("account"), c.args.text("folder"),
                                          c.args.u32("uid"));
                 if (!view) return view.take_error();
                 return message_view_json(*view);
               }});
  t.push_back({"save_attachment", Route::Async, true, attachment_args,
               [](CommandCall& c) -> Result<Json> {
                 auto name = save_attachment(*c.state, c.args.text("account"),
                                             c.args.text("folder"), c.args.u32("uid"),
                                             c.args.u64("index"));
                 if (!name) return name.take_error();
                 return Json(*name);
               }});
  t.push_back({"open_attachment", Route::Async, true, attachment_args,
               [](CommandCall& c) -> Result<Json> {
                 auto done = open_attachment(*c.state, c.args.text("account"),
                                             c.args.text("folder"), c.args.u32("uid"),
                                             c.args.u64("index"));
                 if (!done) return done.take_error();
                 return Json(nullptr);
               }});
  t.push_back({"files_info", Route::Sync, false, {{"paths", ArgType::TextList}},
               [](CommandCall& c) -> Result<Json> {
                 Json array = Json::array();
                 for (const FileInfo& f : files_info(c.args.text_list("paths")))
                   array.push_back(file_info_json(f));
                 return array;
               }});
  t.push_back({"open_url", Route::Inline, false, {{"url", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 if (auto s = open_url(c.args.text("url")); !s) return s.take_error();
                 return Json(nullptr);
               }});
}

}  // namespace ormel
