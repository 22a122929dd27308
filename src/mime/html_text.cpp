#include "mime/html_text.h"

#include <gumbo.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "mime/mime_message.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

// --- Flattening: the HTML5 tokenizer's view of tags, and a safe overestimate of the depth -----
//
// The count follows the parser's stack of open elements from above: a start tag that may open
// an element counts, and an element counts as closed only where the parser certainly closes it
// (an end tag it reaches within scope, or the implied end of a list item, paragraph or cell).
// Formatting elements closed by another element's end tag stay counted, since the parser may
// open them again. Where the tokenizer's state hangs on the tree (SVG and MathML, select,
// template, frameset, script), from there on every "<" before a letter counts and nothing closes.

// What the parser makes of an element, by its name.
enum Kind : uint32_t {
  VOID = 1 << 0,           // never open
  FORMATTING = 1 << 1,     // reopened by the parser after another element's end closed it
  HEADING = 1 << 2,
  SCOPE_BOUNDARY = 1 << 3, // where the parser stops looking for an element in scope
  SPECIAL = 1 << 4,        // "any other end tag" never closes past one
  MARKER = 1 << 5,         // closing one clears the formatting elements opened after it
  CLOSES_P = 1 << 6,       // its start tag closes an open paragraph first
  BLOCK_END = 1 << 7,      // its end tag closes it and everything above it within scope
  TABLE_PART = 1 << 8,     // outside a table the parser drops its tags
  RAW_TEXT = 1 << 9,       // the tokenizer reads its text raw up to its own end tag
  UNCERTAIN = 1 << 10,     // after its start tag the tokenizer's state depends on the tree
};

uint32_t kind_of(std::string_view name) {
  static const std::unordered_map<std::string_view, uint32_t> kinds = [] {
    std::unordered_map<std::string_view, uint32_t> k;
    auto add = [&](uint32_t bit, std::initializer_list<std::string_view> names) {
      for (std::string_view n : names) k[n] |= bit;
    };
    add(VOID, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr",
               "image", "img", "input", "isindex", "keygen", "link", "menuitem", "meta", "param",
               "source", "track", "wbr"});
    add(FORMATTING, {"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike",
                     "strong", "tt", "u"});
    add(HEADING, {"h1", "h2", "h3", "h4", "h5", "h6"});
    add(SCOPE_BOUNDARY | SPECIAL,
        {"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template", "mi",
         "mo", "mn", "ms", "mtext", "annotation-xml", "foreignobject", "desc", "title", "select"});
    add(SPECIAL, {"address", "area", "article", "aside", "base", "basefont", "bgsound",
                  "blockquote", "body", "br", "button", "center", "col", "colgroup", "dd",
                  "details", "dir", "div", "dl", "dt", "embed", "fieldset", "figcaption", "figure",
                  "footer", "form", "frame", "frameset", "head", "header", "hgroup", "hr",
                  "iframe", "img", "input", "isindex", "li", "link", "listing", "main", "menu",
                  "meta", "nav", "noembed", "noframes", "noscript", "ol", "p", "param",
                  "plaintext", "pre", "script", "section", "source", "style", "summary", "tbody",
                  "textarea", "tfoot", "thead", "tr", "track", "ul", "wbr", "xmp", "h1", "h2",
                  "h3", "h4", "h5", "h6"});
    add(MARKER, {"applet", "object", "marquee", "td", "th", "caption", "template"});
    add(CLOSES_P, {"address", "article", "aside", "blockquote", "center", "details", "dialog",
                   "dir", "div", "dl", "fieldset", "figcaption", "figure", "footer", "header",
                   "hgroup", "main", "menu", "nav", "ol", "p", "section", "summary", "ul", "pre",
                   "listing", "plaintext", "li", "dd", "dt", "xmp", "hr", "h1", "h2", "h3", "h4",
                   "h5", "h6"});
    add(BLOCK_END, {"address", "article", "aside", "blockquote", "button", "center", "details",
                    "dialog", "dir", "div", "dl", "fieldset", "figcaption", "figure", "footer",
                    "header", "hgroup", "listing", "main", "menu", "nav", "ol", "pre", "section",
                    "summary", "ul", "applet", "marquee", "object", "dd", "dt"});
    add(TABLE_PART, {"td", "th", "tr", "tbody", "thead", "tfoot", "caption", "colgroup"});
    add(RAW_TEXT, {"style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"});
    add(UNCERTAIN, {"svg", "math", "select", "template", "frameset", "script"});
    return k;
  }();
  auto found = kinds.find(name);
  return found == kinds.end() ? 0 : found->second;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The lower-case name of the tag whose name starts at `at`.
std::string tag_name(std::string_view s, size_t at) {
  size_t end = at;
  while (end < s.size() && !is_tag_space(s[end]) && s[end] != '/' && s[end] != '>') ++end;
  return ascii_lower(s.substr(at, end - at));
}

// Where the tag whose "<" is at `lt` ends (just after its ">"), as the tokenizer reads names,
// attributes and quoted values; npos when the text ends first.
size_t tag_end(std::string_view s, size_t lt) {
  enum { Name, BeforeAttr, Attr, AfterAttr, BeforeValue, Double, Single, Unquoted, AfterValue };
  int state = Name;
  for (size_t i = lt + 1; i < s.size(); ++i) {
    char c = s[i];
    switch (state) {
      case Name:
        if (is_tag_space(c)) state = BeforeAttr;
        else if (c == '>') return i + 1;
        else if (c == '/') state = BeforeAttr;  // self-closing: '>' ends, else an attribute
        break;
      case BeforeAttr:
        if (c == '>') return i + 1;
        if (!is_tag_space(c) && c != '/') state = Attr;
        break;
      case Attr:
        if (is_tag_space(c)) state = AfterAttr;
        else if (c == '/') state = BeforeAttr;
        else if (c == '=') state = BeforeValue;
        else if (c == '>') return i + 1;
        break;
      case AfterAttr:
        if (c == '>') return i + 1;
        if (c == '=') state = BeforeValue;
        else if (c == '/') state = BeforeAttr;
        else if (!is_tag_space(c)) state = Attr;
        break;
      case BeforeValue:
        if (c == '"') state = Double;
        else if (c == '\'') state = Single;
        else if (c == '>') return i + 1;
        else if (!is_tag_space(c)) state = Unquoted;
        break;
      case Double:
        if (c == '"') state = AfterValue;
        break;
      case Single:
        if (c == '\'') state = AfterValue;
        break;
      case Unquoted:
        if (is_tag_space(c)) state = BeforeAttr;
        else if (c == '>') return i + 1;
        break;
      case AfterValue:
        if (c == '>') return i + 1;
        state = BeforeAttr;
        if (c != '/' && !is_tag_space(c)) state = Attr;
        break;
    }
  }
  return std::string_view::npos;
}

// Where the comment whose "<!--" is at `lt` ends: after "-->" or "--!>", or at once for "<!-->"
// and "<!--->"; npos when the text ends first.
size_t comment_end(std::string_view s, size_t lt) {
  size_t body = lt + 4;
  if (s.substr(body, 1) == ">") return body + 1;
  if (s.substr(body, 2) == "->") return body + 2;
  for (size_t i = body; i + 2 < s.size(); ++i) {
    if (s[i] != '-' || s[i + 1] != '-') continue;
    if (s[i + 2] == '>') return i + 3;
    if (s[i + 2] == '!' && i + 3 < s.size() && s[i + 3] == '>') return i + 4;
  }
  return std::string_view::npos;
}

// Where the end tag that ends raw text of element `name` starts, at or after `from`.
size_t raw_text_end(std::string_view s, size_t from, std::string_view name) {
  for (size_t at = s.find("</", from); at != std::string_view::npos; at = s.find("</", at + 1)) {
    size_t after = at + 2 + name.size();
    if (after >= s.size()) return std::string_view::npos;
    if (ascii_iequals(s.substr(at + 2, name.size()), name) &&
        (is_tag_space(s[after]) || s[after] == '/' || s[after] == '>')) {
      return at;
    }
  }
  return std::string_view::npos;
}

class Flattener {
 public:
  explicit Flattener(std::string_view html) : in_(html) { out_.reserve(html.size()); }

  std::string run() {
    size_t i = 0;
    while (i < in_.size() && certain_) i = step(i);
    if (i < in_.size()) count_every_tag(i);
    return std::move(out_);
  }

 private:
  struct Entry {
    std::string name;
    uint32_t kind = 0;
    bool kept = false;  // closed, but the parser may open it again
  };

  // One piece of the text at `i` in the tokenizer's data state; returns where the next starts.
  size_t step(size_t i) {
    size_t lt = in_.find('<', i);
    if (lt == std::string_view::npos) return copy(i, in_.size());
    copy(i, lt);
    std::string_view rest = in_.substr(lt);
    if (rest.size() > 1 && is_alpha(rest[1])) return start_tag(lt);
    if (rest.size() > 2 && rest[1] == '/' && is_alpha(rest[2])) {
      size_t end = tag_end(in_, lt);
      if (end == std::string_view::npos) return copy(lt, in_.size());
      end_tag(tag_name(in_, lt + 2));
      return copy(lt, end);
    }
    size_t end;
    if (rest.substr(0, 4) == "<!--") {
      end = comment_end(in_, lt);
    } else if (rest.substr(0, 3) == "</>") {
      end = lt + 3;
    } else if (rest.substr(0, 2) == "<!" || rest.substr(0, 2) == "<?" || rest.substr(0, 2) == "</") {
      end = in_.find('>', lt + 2);  // a bogus comment
      if (end != std::string_view::npos) ++end;
    } else {
      end = lt + 1;
    }
    return copy(lt, end == std::string_view::npos ? in_.size() : end);
  }

  size_t start_tag(size_t lt) {
    size_t end = tag_end(in_, lt);
    if (end == std::string_view::npos) return copy(lt, in_.size());
    std::string name = tag_name(in_, lt + 1);
    const uint32_t kind = kind_of(name);
    if (kind & VOID) {
      if (kind & CLOSES_P) close_paragraph();
      return copy(lt, end);
    }
    // Once the bound is reached no start tag passes any more: the parser's reopening of
    // formatting elements does not follow this count once tags are left out here (a dropped
    // start tag leaves its end tag closing an element below), so nothing after it is counted
    // on. Only end tags and text pass, and they open nothing beyond what is listed as open.
    if (full_ || stack_.size() >= MAX_HTML_DEPTH) {
      full_ = true;
      out_ += ' ';
      return end;
    }
    if (name == "li") {
      close_found(find([](const Entry& e) { return e.name == "li"; }, SPECIAL));
    } else if (name == "dd" || name == "dt") {
      close_found(find([](const Entry& e) { return e.name == "dd" || e.name == "dt"; }, SPECIAL));
    } else if (name == "td" || name == "th" || name == "tr") {
      close_found(find([](const Entry& e) { return e.name == "td" || e.name == "th"; }, SPECIAL));
      if (name == "tr") close_found(find([](const Entry& e) { return e.name == "tr"; }, SPECIAL));
    } else if (name == "table") {
      // In a table (not in one of its cells) a table start tag ends the open one.
      close_found(find([](const Entry& e) { return !e.kept && e.name == "table"; }, 0,
                       {"td", "th", "caption", "template", "html"}));
    }
    if (kind & CLOSES_P) close_paragraph();
    copy(lt, end);
    stack_.push_back({name, kind});
    if (kind & UNCERTAIN) {
      certain_ = false;
    } else if (name == "plaintext") {
      return copy(end, in_.size());
    } else if (kind & RAW_TEXT) {
      size_t close = raw_text_end(in_, end, name);
      if (close == std::string_view::npos) return copy(end, in_.size());
      return copy(end, close);  // the end tag is read as one
    }
    return end;
  }

  void end_tag(const std::string& name) {
    // The parser never closes on these (or their element may not be open at all).
    if (name == "br" || name == "body" || name == "html" || name == "form" || name == "head" ||
        name == "noscript" || name == "colgroup") {
      return;
    }
    const uint32_t kind = kind_of(name);
    auto named = [&](const Entry& e) { return !e.kept && e.name == name; };
    if (name == "p") {
      close_found(find(named, SCOPE_BOUNDARY, {"button"}));
    } else if (name == "li") {
      close_found(find(named, SCOPE_BOUNDARY, {"ol", "ul"}));
    } else if (kind & HEADING) {
      close_found(find([](const Entry& e) { return !e.kept && (e.kind & HEADING); }, SCOPE_BOUNDARY));
    } else if (kind & BLOCK_END) {
      close_found(find(named, SCOPE_BOUNDARY));
    } else if (name == "td" || name == "th" || name == "tr" || name == "caption") {
      close_found(find(named, 0, {"html", "table", "template"}));
    } else if (name == "table") {
      close_found(find(named, 0, {"html", "template"}));
    } else if (kind & FORMATTING) {
      auto at = find([&](const Entry& e) { return e.name == name; }, SPECIAL);
      if (at && stack_[*at].kept) {
        stack_.erase(stack_.begin() + static_cast<std::ptrdiff_t>(*at));
      } else {
        close_found(at);
      }
    } else {
      close_found(find(named, SPECIAL));
    }
  }

  // The topmost entry that `match` takes, looking down past open entries of none of the kinds
  // `stop_kinds` and none of the names `stop_names`. A part of a table counts only above a
  // table: elsewhere the parser never opened it.
  template <class Match>
  std::optional<size_t> find(Match match, uint32_t stop_kinds,
                             std::initializer_list<std::string_view> stop_names = {}) const {
    for (size_t i = stack_.size(); i-- > 0;) {
      const Entry& e = stack_[i];
      if (match(e)) {
        if ((e.kind & TABLE_PART) && !table_below(i)) return std::nullopt;
        return i;
      }
      if (e.kept) continue;
      if (e.kind & stop_kinds) return std::nullopt;
      for (std::string_view n : stop_names) {
        if (e.name == n) return std::nullopt;
      }
    }
    return std::nullopt;
  }

  bool table_below(size_t at) const {
    for (size_t i = at; i-- > 0;) {
      if (!stack_[i].kept && stack_[i].name == "table") return true;
    }
    return false;
  }

  void close_paragraph() {
    close_found(find([](const Entry& e) { return !e.kept && e.name == "p"; }, SCOPE_BOUNDARY,
                     {"button"}));
  }

  // Closes the entry at `at` and everything above it; formatting elements above it stay counted
  // as kept, unless a closed marker below them clears them.
  void close_found(std::optional<size_t> at) {
    if (!at) return;
    std::vector<Entry> kept;
    bool cleared = stack_[*at].kind & MARKER;
    for (size_t i = *at + 1; i < stack_.size() && !cleared; ++i) {
      if (!stack_[i].kept && (stack_[i].kind & MARKER)) {
        cleared = true;
      } else if (stack_[i].kind & FORMATTING) {
        kept.push_back({std::move(stack_[i].name), stack_[i].kind, true});
      }
    }
    stack_.resize(*at);
    for (Entry& e : kept) stack_.push_back(std::move(e));
  }

  // Past certainty: every "<" before a letter may start a tag, and none closes one.
  void count_every_tag(size_t i) {
    size_t depth = stack_.size();
    for (; i < in_.size(); ++i) {
      char c = in_[i];
      if (c == '<' && i + 1 < in_.size() && is_alpha(in_[i + 1]) && depth++ >= MAX_HTML_DEPTH) {
        c = ' ';
      }
      out_ += c;
    }
  }

  size_t copy(size_t from, size_t to) {
    out_.append(in_, from, to - from);
    return to;
  }

  std::string_view in_;
  std::string out_;
  std::vector<Entry> stack_;
  bool certain_ = true;
  bool full_ = false;  // the bound was reached: no start tag passes from here on
};

// --- Text -----------------------------------------------------------------------------------

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_CENTER: case GUMBO_TAG_DD: case GUMBO_TAG_DIV:
    case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION:
    case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER: case GUMBO_TAG_FORM: case GUMBO_TAG_H1:
    case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
    case GUMBO_TAG_H6: case GUMBO_TAG_HEADER: case GUMBO_TAG_HR: case GUMBO_TAG_LI:
    case GUMBO_TAG_MAIN: case GUMBO_TAG_NAV: case GUMBO_TAG_OL: case GUMBO_TAG_P:
    case GUMBO_TAG_PRE: case GUMBO_TAG_SECTION: case GUMBO_TAG_TABLE: case GUMBO_TAG_TR:
    case GUMBO_TAG_UL: case GUMBO_TAG_BODY: case GUMBO_TAG_HTML:
      return true;
    default:
      return false;
  }
}

class TextWriter {
 public:
  void text(std::string_view s, bool pre) {
    for (char c : s) {
      bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
      if (pre) {
        if (c == '\r') continue;
        if (c == '\n') {
          line_break();
        } else {
          put(c);
        }
      } else if (space) {
        pending_space_ = true;
      } else {
        put(c);
      }
    }
  }
  // A line break; never more than one empty line in a row, none at the very start.
  void line_break() {
    pending_space_ = false;
    if (out_.empty()) return;
    if (breaks_ < 2 && !full_) {
      out_ += '\n';
      ++breaks_;
    }
  }
  void block_edge() {
    if (!out_.empty() && breaks_ == 0) line_break();
    pending_space_ = false;
  }
  void cell_gap() { pending_space_ = true; }
  bool full() const { return full_; }
  std::string finish() {
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return std::move(out_);
  }

 private:
  void put(char c) {
    // Full at a character's first byte, so the last character stays whole.
    if (full_ || (out_.size() >= MAX_HTML_TEXT && (static_cast<unsigned char>(c) & 0xC0) != 0x80)) {
      full_ = true;
      return;
    }
    if (pending_space_ && breaks_ == 0 && !out_.empty()) out_ += ' ';
    pending_space_ = false;
    out_ += c;
    breaks_ = 0;
  }
  std::string out_;
  bool pending_space_ = false;
  int breaks_ = 0;
  bool full_ = false;
};

// Iterative walk: deeply nested newsletters must not exhaust the stack.
void walk(const GumboNode* root, TextWriter& w) {
  struct Frame {
    const GumboNode* node;
    unsigned next;
    bool pre;
  };
  std::vector<Frame> stack;
  stack.push_back({root, 0, false});
  while (!stack.empty() && !w.full()) {
    Frame& f = stack.back();
    const GumboNode* n = f.node;
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
        n->type == GUMBO_NODE_CDATA) {
      w.text(n->v.text.text, f.pre);
      stack.pop_back();
      continue;
    }
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_DOCUMENT &&
        n->type != GUMBO_NODE_TEMPLATE) {
      stack.pop_back();
      continue;
    }
    GumboTag tag = n->type == GUMBO_NODE_DOCUMENT ? GUMBO_TAG_UNKNOWN : n->v.element.tag;
    const GumboVector& children =
        n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
    if (f.next == 0) {
      if (tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE ||
          tag == GUMBO_TAG_TITLE || tag == GUMBO_TAG_NOSCRIPT || tag == GUMBO_TAG_TEMPLATE) {
        stack.pop_back();
        continue;
      }
      if (tag == GUMBO_TAG_BR) {
        w.line_break();
        stack.pop_back();
        continue;
      }
      if (is_block(tag)) w.block_edge();
      if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) w.cell_gap();
    }
    if (f.next < children.length) {
      bool pre = f.pre || tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_TEXTAREA;
      const GumboNode* child = static_cast<const GumboNode*>(children.data[f.next++]);
      stack.push_back({child, 0, pre});  // invalidates f
      continue;
    }
    if (is_block(tag)) w.block_edge();
    stack.pop_back();
  }
}

}  // namespace

std::string flatten_deep_html(std::string_view html) { return Flattener(html).run(); }

namespace {

// The first `limit` bytes of a text, not cutting a UTF-8 sequence in two.
std::string_view leading_part(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++back) {
    --end;
  }
  return text.substr(0, end);
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string flat = flatten_deep_html(to_valid_utf8(leading_part(html, MAX_HTML_INPUT)));
  // Without kept errors: each would copy the stack of open elements.
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, flat.data(), flat.size());
  if (!output) return {};
  TextWriter w;
  walk(output->document, w);
  gumbo_destroy_output(&options, output);
  return w.finish();
}

}  // namespace ormel
