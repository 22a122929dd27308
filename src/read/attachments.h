#pragma once
// Saving an attachment of a stored message in the Downloads folder, and opening one with the
// desktop's default program from the private temporary folder. Program-like files are refused
// before anything is written; every file written gets the internet-zone mark.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "mime/display.h"
#include "read/texts.h"

namespace ormel {

struct AppState;

// The saved file's name (not the whole path).
Result<std::string> save_attachment(AppState& state, const std::string& account,
                                    const std::string& folder, uint32_t uid, uint64_t index);

Status open_attachment(AppState& state, const std::string& account, const std::string& folder,
                       uint32_t uid, uint64_t index);

// The steps after the attachment was taken out of its message, on a given folder (tests):
// refusal of blocked names, then the free numbered name.
Result<std::filesystem::path> save_attachment_in(const std::filesystem::path& folder,
                                                 const AttachmentContent& attachment);
// The path written for opening: {temp}/ormel-bilagor-<uid>/{uid}-{index}/{name}.
Result<std::filesystem::path> write_attachment_for_opening(const std::filesystem::path& temp_base,
                                                           uint32_t uid, uint64_t index,
                                                           const AttachmentContent& attachment);

}  // namespace ormel
