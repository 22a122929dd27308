#pragma once
// The depth of the deepest element in the HTML parser's tree of a text, walked without
// recursion: what the HTML-to-text tests and fuzz target hold the flattening to.
#include <gumbo.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace ormel::test {

inline size_t parsed_depth(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, size_t>> todo{{output->root, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (depth > deepest) deepest = depth;
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      todo.push_back({static_cast<const GumboNode*>(children.data[i]), depth + 1});
    }
  }
  gumbo_destroy_output(&options, output);
  return deepest;
}

}  // namespace ormel::test
