/*
 * Takes one attachment out of a stored message and either saves it under a free name in Downloads,
 * or writes it into a private temporary folder of its own and hands that path to the default
 * program. Both ways refuse blocked names before any folder or file is made, and pass the name
 * through sanitize_file_name before the file helpers see it.
 */
#include "read/attachments.h"

#include <glib.h>

#include "mime/attachment_names.h"
#include "read/attachment_files.h"
#include "read/opener.h"
#include "sync/bodies.h"

namespace ormel {
namespace {

Result<AttachmentContent> take_attachment(AppState& state, const std::string& account,
                                          const std::string& folder, uint32_t uid,
                                          uint64_t index) {
  auto raw = fetch_body(state, account, folder, uid);
  if (!raw) return raw.take_error();
  // Each failure, fetching or extracting, is passed on unchanged.
  auto attachment = get_attachment(std::span<const uint8_t>(*raw), index);
  if (!attachment) return attachment.take_error();
  if (is_blocked_attachment(attachment->name)) {
    return CommandError::input(BLOCKED_ATTACHMENT_MESSAGE);
  }
  return attachment;
}

}  // namespace

Result<std::filesystem::path> save_attachment_in(const std::filesystem::path& folder,
                                                 const AttachmentContent& attachment) {
  // Checked again because this step is also called directly, without take_attachment.
  if (is_blocked_attachment(attachment.name)) return CommandError::input(BLOCKED_ATTACHMENT_MESSAGE);
  std::error_code ec;
  // downloads_dir does not create the folder; an existing one is no error here.
  std::filesystem::create_directories(folder, ec);
  if (ec) return file_error(ec);
  return save_to_free_name(folder, sanitize_file_name(attachment.name), attachment.data);
}

Result<std::filesystem::path> write_attachment_for_opening(const std::filesystem::path& temp_base,
                                                           uint32_t uid, uint64_t index,
                                                           const AttachmentContent& attachment) {
  if (is_blocked_attachment(attachment.name)) return CommandError::input(BLOCKED_ATTACHMENT_MESSAGE);
  auto base = private_temp_dir_in(temp_base);
  if (!base) return base.take_error();
  // One subfolder per message uid and attachment index, e.g. "4711-2", so equal names from
  // different messages do not overwrite one another.
  auto dir = private_subdir(*base, std::to_string(uid) + "-" + std::to_string(index));
  if (!dir) return dir.take_error();
  return write_private_file(*dir, sanitize_file_name(attachment.name), attachment.data);
}

Result<std::string> save_attachment(AppState& state, const std::string& account,
                                    const std::string& folder, uint32_t uid, uint64_t index) {
  auto attachment = take_attachment(state, account, folder, uid, index);
  if (!attachment) return attachment.take_error();
  auto downloads = downloads_dir();
  if (!downloads) return CommandError::other(NO_DOWNLOADS_MESSAGE);
  auto path = save_attachment_in(*downloads, *attachment);
  if (!path) return path.take_error();
  // Only the last component goes back, e.g. "rapport (1).pdf".
  return file_name_string(path->string());
}

Status open_attachment(AppState& state, const std::string& account, const std::string& folder,
                       uint32_t uid, uint64_t index) {
  auto attachment = take_attachment(state, account, folder, uid, index);
  if (!attachment) return attachment.take_error();
  auto path = write_attachment_for_opening(g_get_tmp_dir(), uid, index, *attachment);
  if (!path) return path.take_error();
  if (!open_with_default_program(path->string())) return no_program_error();
  return {};
}

}  // namespace ormel
