#pragma once
// Texts of reading and building messages the user can see.
// Placeholders {} are filled in order by fill_text (util/utf8_text.h).

namespace ormel {

inline constexpr const char* UNREADABLE_MESSAGE = "Mejlet kunde inte läsas.";
inline constexpr const char* ATTACHMENT_NOT_FOUND_MESSAGE = "Bilagan hittades inte.";
// {} the attachment's place among the parts, from 1: the file name of an attached message
// without a name of its own.
inline constexpr const char* ATTACHED_MESSAGE_FILE_NAME = "bifogat-mejl-{}.eml";

}  // namespace ormel
