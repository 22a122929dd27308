#pragma once
// The page's script is kept in files by concern (frontend/page/*.js) and served as one plain
// script, "/app.js": the files joined in the order that frontend/page/order lists them. The
// build joins them into the program (tools/embed_assets); with ORMEL_FRONTEND_DIR naming a
// folder without an app.js of its own (the source folder), the shell joins that folder's.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ormel::shell {

// The file names of `order` (one a line; blank lines and lines starting with '#' are left
// out), or nullopt with `error` set when a line is not a plain "name.js" or a name repeats.
std::optional<std::vector<std::string>> page_script_order(const std::string& order,
                                                          std::string* error = nullptr);

// The joined script of a front end folder (its page/order and the files it lists, each
// followed by one blank line but the last), or nullopt with `error` set.
std::optional<std::string> join_page_script(const std::filesystem::path& frontend_dir,
                                            std::string* error = nullptr);

}  // namespace ormel::shell
