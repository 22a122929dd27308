#pragma once
// HTML as plain text, for the text side of a message that only has an HTML body: markup
// dropped, character references decoded, the text kept in order. head, script and style give
// nothing; block elements and <br> give line breaks; runs of white space outside <pre> become
// one space. Pure; safe on any thread.
//
// Any mail turns into text in bounded time and memory: only the first MAX_HTML_INPUT bytes of
// the HTML are read, the parser keeps no errors, elements nested deeper than MAX_HTML_DEPTH are
// flattened before it sees them, and the text stops at MAX_HTML_TEXT bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace ormel {

// How deep elements may nest; the parser's work per tag grows with the depth. Far beyond any
// real mail's layout.
inline constexpr size_t MAX_HTML_DEPTH = 256;
// The longest text given (about 500 pages); its end is cut at a character's end.
inline constexpr size_t MAX_HTML_TEXT = 1024 * 1024;
// How much of the HTML is read (cut at a character's end): the parser's tree takes tens of
// times the size of what it reads.
inline constexpr size_t MAX_HTML_INPUT = 1024 * 1024;

std::string html_to_text(std::string_view html);

// The HTML with every start tag from the first one that could open an element past
// MAX_HTML_DEPTH on made text (a space in its place), counted on the tags as the parser reads
// them; what stays nests at most a small multiple of MAX_HTML_DEPTH deep (tables add their
// implied rows). Valid UTF-8 in, the same out.
std::string flatten_deep_html(std::string_view html);

}  // namespace ormel
