/*
 * Collects nodes, children and tokens in flat arrays under provisional ids, then rewrites them
 * into a pre-order tree. Children must be added before their parent, because a node's depth is
 * computed from theirs on insertion; finish() comes last, as it moves the tree out of the builder.
 */
#include "syntax/tree.h"

#include <stdexcept>

namespace qx::syntax {
namespace {

std::uint32_t checked_index(size_t n) {
  if (n > Child::kIndexMask) throw std::length_error("syntax tree too large");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

void TreeBuilder::reserve(size_t nodes) {
  nodes_.reserve(nodes);
  depth_.reserve(nodes);
  children_.reserve(nodes * 2);
  tree_.tokens_.reserve(nodes);
}

std::uint32_t TreeBuilder::append_source(std::string_view text) {
  std::uint32_t at = checked_index(tree_.source_.size());
  // Checks the end offset before appending, so an oversized text throws with the source unchanged.
  checked_index(tree_.source_.size() + text.size());
  tree_.source_.append(text);
  return at;
}

TokenId TreeBuilder::add_token(const Token& token) {
  TokenId id = checked_index(tree_.tokens_.size());
  tree_.tokens_.push_back(token);
  return id;
}

ObjectId TreeBuilder::add_object() { return checked_index(objects_++); }

NodeId TreeBuilder::add_node(Kind kind, std::span<const Child> children, bool opaque) {
  NodeId id = checked_index(nodes_.size());
  std::uint32_t first = checked_index(children_.size());
  checked_index(children_.size() + children.size());
  std::uint32_t depth = 1;
  for (Child c : children) {
    children_.push_back(c);
    // Tokens and objects add no depth: a node with only tokens has depth 1, one over child nodes
    // of depths 1 and 3 has 4.
    if (c.is_node() && depth_[c.index()] + 1 > depth) depth = depth_[c.index()] + 1;
  }
  // The final 0 is a placeholder for `end`, which finish() computes.
  nodes_.push_back({kind, opaque, first, static_cast<std::uint32_t>(children.size()), 0});
  depth_.push_back(depth);
  return id;
}

Tree TreeBuilder::finish(NodeId root, std::vector<NodeId>* order_out) {
  // Pre-order numbering with an explicit stack: children are pushed right to left so the
  // leftmost is numbered next.
  std::vector<NodeId> order;
  order.reserve(nodes_.size());
  std::vector<NodeId> renumber(nodes_.size(), 0);
  std::vector<NodeId> stack;
  stack.reserve(64);
  stack.push_back(root);
  while (!stack.empty()) {
    NodeId p = stack.back();
    stack.pop_back();
    // For leaves 0 and 1 under root 2, `order` becomes {2, 0, 1} and `renumber` {1, 2, 0}. Nodes
    // not reached from the root are left out of the tree.
    renumber[p] = static_cast<NodeId>(order.size());
    order.push_back(p);
    const Node& node = nodes_[p];
    for (std::uint32_t i = node.child_count; i-- > 0;) {
      Child c = children_[node.first_child + i];
      if (c.is_node()) stack.push_back(c.index());
    }
  }
  Tree& tree = tree_;
  tree.nodes_.reserve(order.size());
  tree.children_.reserve(children_.size());
  for (NodeId p : order) {
    Node node = nodes_[p];
    auto first = static_cast<std::uint32_t>(tree.children_.size());
    for (std::uint32_t i = 0; i < node.child_count; ++i) {
      Child c = children_[node.first_child + i];
      // Only node references change; token and object indices stay valid because those are not
      // renumbered.
      tree.children_.push_back(c.is_node() ? Child::node(renumber[c.index()]) : c);
    }
    node.first_child = first;
    tree.nodes_.push_back(node);
  }
  // end(n): one past the last node of the subtree, the end of the last child node's subtree.
  for (std::uint32_t n = tree.size(); n-- > 0;) {
    Node& node = tree.nodes_[n];
    // Going backwards, children are done before their parent: with root 0 and leaves 1 and 2,
    // end(2) is 3, end(1) is 2, and the root takes 3 from its last child.
    node.end = n + 1;
    for (std::uint32_t i = node.child_count; i-- > 0;) {
      Child c = tree.children_[node.first_child + i];
      if (c.is_node()) {
        node.end = tree.nodes_[c.index()].end;
        break;
      }
    }
  }
  tree.depth_ = depth_.empty() ? 0 : depth_[root];
  if (order_out != nullptr) *order_out = std::move(order);
  return std::move(tree_);
}

}  // namespace qx::syntax
