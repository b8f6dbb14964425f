// The compact syntax tree: immutable once built, shared by the parse cache, the node listing
// and the evaluator.
//
// Layout. Nodes are numbered in pre-order: the root is node 0, every node comes before its
// descendants, siblings' subtrees follow each other in text order, and the subtree of node n
// is exactly the node range [n, end(n)). So the node list of a text is nodes 0..size-1, a
// subtree is skipped by jumping to end(n), and walking the nodes from the last to the first
// meets every child before its parent (how the lark view is built without recursion).
//
// Children. A node's children are, in order, child nodes and tokens (a `function` node: its
// NAME token, then its argument node). Trees converted from hand-made lark trees may also hold
// `object` children: values that are neither a lark Tree nor a lark Token, kept by the owner of
// the tree (see src/expression/evaluate/syntax_entry.h); parsed trees never do.
//
// Tokens keep their terminal and their text as a view into the tree's own copy of the source
// text, plus their position in code points (what lark reports as start_pos/end_pos).
//
// Depth. No tree is deeper than kMaxDepth nodes on any root-to-leaf path: the parser and the
// converter refuse deeper ones, so a consumer may size an explicit stack by it, or recurse
// with a counter, without fearing the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/symbols.h"

namespace qx::syntax {

using NodeId = std::uint32_t;
using TokenId = std::uint32_t;
using ObjectId = std::uint32_t;

// The deepest tree (in nodes, root to leaf) that the parser and the converter build: a
// generated sum of thousands of terms nests that deep, and evaluators walk such a tree with
// an explicit stack or a counted recursion.
inline constexpr std::uint32_t kMaxDepth = 20000;

// Nodes, tokens and children are numbered in 30 bits (a child keeps its type in the other 2).
inline constexpr int kIndexBits = 30;
// Texts of this many bytes (UTF-8) or more are refused: any index into one would be too wide.
inline constexpr std::size_t kMaxTextBytes = std::size_t{1} << kIndexBits;

class Child {
 public:
  enum class Type : std::uint8_t { node, token, object };
  constexpr Child() : raw_(0) {}
  static constexpr Child node(NodeId n) { return Child(n, Type::node); }
  static constexpr Child token(TokenId t) { return Child(t, Type::token); }
  static constexpr Child object(ObjectId o) { return Child(o, Type::object); }

  constexpr Type type() const noexcept { return static_cast<Type>(raw_ >> kIndexBits); }
  constexpr bool is_node() const noexcept { return type() == Type::node; }
  constexpr bool is_token() const noexcept { return type() == Type::token; }
  constexpr std::uint32_t index() const noexcept { return raw_ & kIndexMask; }

  static constexpr std::uint32_t kIndexMask = (std::uint32_t{1} << kIndexBits) - 1;

 private:
  constexpr Child(std::uint32_t index, Type type)
      : raw_(index | (static_cast<std::uint32_t>(type) << kIndexBits)) {}
  std::uint32_t raw_;
};

struct Node {
  Kind kind;
  // Set on nodes converted from a hand-made lark tree whose `children` is not a list or
  // tuple: no children were read, and only the original object describes the node.
  bool opaque;
  std::uint32_t first_child;  // into the tree's child array
  std::uint32_t child_count;
  NodeId end;  // one past the last node of this node's subtree
};

struct Token {
  Terminal type;        // `other` for hand-made tokens of another type
  std::uint32_t begin;  // byte range of the text in the tree's source
  std::uint32_t end;
  std::uint32_t char_begin;  // the same range in code points of the source text
  std::uint32_t char_end;
};

class Tree {
 public:
  Tree() = default;
  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(nodes_.size()); }
  std::uint32_t depth() const noexcept { return depth_; }

  const Node& node(NodeId n) const noexcept { return nodes_[n]; }
  Kind kind(NodeId n) const noexcept { return nodes_[n].kind; }
  NodeId end(NodeId n) const noexcept { return nodes_[n].end; }
  std::span<const Child> children(NodeId n) const noexcept {
    return {children_.data() + nodes_[n].first_child, nodes_[n].child_count};
  }

  std::uint32_t token_count() const noexcept { return static_cast<std::uint32_t>(tokens_.size()); }
  const Token& token(TokenId t) const noexcept { return tokens_[t]; }
  std::string_view text(TokenId t) const noexcept {
    return std::string_view(source_).substr(tokens_[t].begin, tokens_[t].end - tokens_[t].begin);
  }
  // For parsed trees: the expression text (UTF-8). For converted trees: the token texts.
  std::string_view source() const noexcept { return source_; }

 private:
  friend class TreeBuilder;
  std::string source_;
  std::vector<Node> nodes_;
  std::vector<Child> children_;
  std::vector<Token> tokens_;
  std::uint32_t depth_ = 0;
};

// Builds a Tree from nodes added in any order (the parser adds them bottom-up), then numbers
// them in pre-order from the root. Sizes beyond the 30-bit indices throw std::length_error.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string source) { tree_.source_ = std::move(source); }

  // Room for about `nodes` nodes, children and tokens, so building does not reallocate.
  void reserve(size_t nodes);

  // Appends text to the source (for trees whose tokens do not come from one text); returns
  // the byte offset it starts at.
  std::uint32_t append_source(std::string_view text);

  TokenId add_token(const Token& token);
  ObjectId add_object();
  // A node whose children are the given ones; child nodes must have been added before.
  // Returns its provisional id, valid until finish().
  NodeId add_node(Kind kind, std::span<const Child> children, bool opaque = false);

  // The depth of the subtree under a provisional node.
  std::uint32_t depth(NodeId provisional) const noexcept { return depth_[provisional]; }

  // Numbers the nodes reachable from `root` in pre-order and hands the tree over. With
  // `order`, also tells which provisional node each final node was: (*order)[final] = provisional.
  Tree finish(NodeId root, std::vector<NodeId>* order = nullptr);

 private:
  Tree tree_;
  std::vector<Node> nodes_;  // provisional numbering
  std::vector<Child> children_;
  std::vector<std::uint32_t> depth_;
  std::uint32_t objects_ = 0;
};

}  // namespace qx::syntax
