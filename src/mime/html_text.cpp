#include "mime/html_text.h"

#include <gumbo.h>

#include <vector>

namespace ormel {
namespace {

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
    if (breaks_ < 2) {
      out_ += '\n';
      ++breaks_;
    }
  }
  void block_edge() {
    if (!out_.empty() && breaks_ == 0) line_break();
    pending_space_ = false;
  }
  void cell_gap() { pending_space_ = true; }
  std::string finish() {
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return std::move(out_);
  }

 private:
  void put(char c) {
    if (pending_space_ && breaks_ == 0 && !out_.empty()) out_ += ' ';
    pending_space_ = false;
    out_ += c;
    breaks_ = 0;
  }
  std::string out_;
  bool pending_space_ = false;
  int breaks_ = 0;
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
  while (!stack.empty()) {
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

std::string html_to_text(std::string_view html) {
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!output) return {};
  TextWriter w;
  walk(output->document, w);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return w.finish();
}

}  // namespace ormel
