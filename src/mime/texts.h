#pragma once
// Texts of reading and building messages the user can see.
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

inline constexpr const char* UNREADABLE_MESSAGE = "Mejlet kunde inte läsas.";
inline constexpr const char* ATTACHMENT_NOT_FOUND_MESSAGE = "Bilagan hittades inte.";
// {} the attachment's place among the parts, from 1: the file name of an attached message
// without a name of its own.
inline constexpr const char* ATTACHED_MESSAGE_FILE_NAME = "bifogat-mejl-{}.eml";
// Why a message could not be built: the cause in parentheses of the compose's text.
inline constexpr const char* NO_ENVELOPE_SENDER_CAUSE = "avsändaren saknas";
inline constexpr const char* NO_ENVELOPE_RECIPIENT_CAUSE = "mottagaren saknas";
inline constexpr const char* NO_BODY_CAUSE = "innehållet saknas";
// {} the system's cause (errno_cause).
inline constexpr const char* NO_TEMPORARY_FILE_CAUSE = "ingen tillfällig fil kunde skapas: {}";
inline constexpr const char* MESSAGE_NOT_WRITTEN_CAUSE = "mejlet kunde inte skrivas till en tillfällig fil";
// {} the system's cause (errno_cause).
inline constexpr const char* MESSAGE_NOT_WRITTEN_CAUSE_WITH =
    "mejlet kunde inte skrivas till en tillfällig fil: {}";

}  // namespace ormel
