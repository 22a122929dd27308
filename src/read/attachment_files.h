#pragma once
// Writing received attachments to disk safely: the internet-zone mark, the per-user private
// folder under the temporary folder, the Downloads folder and the free numbered name there.
// Names reaching these functions have passed sanitize_file_name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "accounts/accounts_file.h"
#include "core/error.h"
#include "read/texts.h"

namespace ormel {

// The 26 bytes of the internet-zone mark, kept in the extended attribute below.
inline constexpr std::string_view ZONE_IDENTIFIER = "[ZoneTransfer]\r\nZoneId=3\r\n";
inline constexpr const char* ZONE_ATTRIBUTE = "user.Zone.Identifier";

// file_error (accounts_file.h) with the system's text of the error.
CommandError file_error(const std::error_code& ec);
// The opener could not start a program (its own error is not shown).
CommandError no_program_error();

// The last component of a path as text; empty when it has none ("/", a path ending in "..").
std::string file_name_string(std::string_view path);

// Marks a written file as coming from the internet. Every failure (a file system without
// extended attributes, ...) is ignored.
void write_zone_identifier(const std::filesystem::path& path);

// The user's Downloads folder: the desktop's setting, else $HOME/Downloads; none when neither
// can be found. Not created here.
std::optional<std::filesystem::path> downloads_dir();

// The program's folder for attachments under a temporary folder: "ormel-bilagor-<uid>", mode
// 0700, created when missing; refused when it is not a real folder of this user (another user
// may have made it first in a shared /tmp). private_temp_dir uses the system's temporary folder.
Result<std::filesystem::path> private_temp_dir_in(const std::filesystem::path& base);
Result<std::filesystem::path> private_temp_dir();

// A folder `name` inside `parent` (mode 0700, created when missing); refused when it is a link
// or not this user's.
Result<std::filesystem::path> private_subdir(const std::filesystem::path& parent,
                                             const std::string& name);

// Whether a written file gets the internet-zone mark: every received attachment does; the
// attachments of a reopened draft (the user's own files) do not.
enum class ZoneMark { Internet, None };

// Writes `data` to folder/name (the name shortened to fit the file system), replacing an
// existing file; never follows a link there; mode 0600. Returns the path written.
Result<std::filesystem::path> write_private_file(const std::filesystem::path& folder,
                                                 const std::string& name, std::string_view data,
                                                 ZoneMark mark = ZoneMark::Internet);

// Writes `data` under the first free name of "name", "stem (1).ext", "stem (2).ext", ... in
// `folder` (ext: from the last dot of the name). Each candidate is claimed atomically
// (O_CREAT|O_EXCL), so two saves at the same moment never share a file and nothing existing is
// touched. A file that cannot be written completely is removed. Returns the path written.
Result<std::filesystem::path> save_to_free_name(const std::filesystem::path& folder,
                                                const std::string& name, std::string_view data,
                                                ZoneMark mark = ZoneMark::Internet);

// Splits a name at its last dot: ("arkiv.tar", ".gz"); no dot, or a dot only at the start:
// (name, "").
std::pair<std::string, std::string> split_extension(const std::string& name);

}  // namespace ormel
