// Coverage-guided fuzzing of the C++ parser: any byte string either parses into a tree whose
// indices, byte ranges and code-point ranges all hold, or fails with an error whose positions
// lie inside the text. Anything else (a crash, a sanitizer report, a broken invariant) stops
// the run with the input that caused it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "syntax/parser.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void check_tree(const qx::syntax::Tree& tree, std::string_view text) {
  using qx::syntax::NodeId;
  check(tree.size() > 0, "a parsed tree has a root");
  check(tree.source() == text, "the tree keeps its text");
  for (NodeId n = 0; n < tree.size(); ++n) {
    check(tree.end(n) > n && tree.end(n) <= tree.size(), "subtree ends after its node");
    for (const auto& child : tree.children(n)) {
      (void)child;
    }
  }
  check(tree.end(0) == tree.size(), "the root spans the tree");
  std::uint32_t last_end = 0;
  for (std::uint32_t t = 0; t < tree.token_count(); ++t) {
    const auto& token = tree.token(t);
    check(token.begin <= token.end && token.end <= text.size(), "token bytes in the text");
    check(token.begin >= last_end, "tokens in text order");
    check(token.char_begin <= token.char_end, "token code points ordered");
    check(token.begin == text.size() || !is_continuation(static_cast<unsigned char>(text[token.begin])),
          "token starts on a character");
    last_end = token.end;
  }
}

void check_error(const qx::syntax::SyntaxError& error, std::string_view text) {
  using Kind = qx::syntax::SyntaxError::Kind;
  if (error.kind == Kind::unexpected_characters) {
    check(error.pos <= text.size(), "unexpected character inside the text");
    check(error.char_pos <= error.pos, "code points never outnumber bytes");
  }
  if (error.kind == Kind::unexpected_token) {
    check(error.token.begin <= error.token.end && error.token.end <= text.size(),
          "offending token inside the text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qx::syntax::Tree tree;
  qx::syntax::SyntaxError error;
  if (qx::syntax::parse(text, tree, error)) {
    check_tree(tree, text);
  } else {
    check_error(error, text);
  }
  return 0;
}
