#pragma once
// HTML as plain text, for the text side of a message that only has an HTML body: markup
// dropped, character references decoded, the text kept in order. head, script and style give
// nothing; block elements and <br> give line breaks; runs of white space outside <pre> become
// one space. Pure; safe on any thread.
#include <string>
#include <string_view>

namespace ormel {

std::string html_to_text(std::string_view html);

}  // namespace ormel
