#include "syntax/parser.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "syntax/grammar.h"
#include "syntax/lexer.h"

namespace qx::syntax {
namespace {

// A value on the parse stack: nothing (a dropped keyword or operator token), a token, a
// node (provisional id) or a run of children for the enclosing node (a repetition).
struct Value {
  enum class Type : std::uint8_t { none, token, node, run };
  Type type;
  std::uint32_t index;  // token id, node id, or run id
};

class Parser {
 public:
  Parser(std::string_view text, SyntaxError& error)
      : text_(text),
        tb_(tables()),
        productions_(productions()),
        builder_(std::string(text)),
        error_(error) {}

  bool run(Tree& out) {
    states_.reserve(64);
    values_.reserve(64);
    kept_.reserve(16);
    builder_.reserve(text_.size() / 2 + 4);
    states_.push_back(tb_.start_state);
    std::uint32_t pos = 0;
    std::uint32_t char_pos = 0;
    for (;;) {
      std::uint32_t next = skip_blanks(text_, pos);
      char_pos += next - pos;
      pos = next;
      ErrorToken token;
      if (pos == text_.size()) {
        token = end_token();
      } else {
        Lexeme lx;
        TerminalSet accepted = tb_.accepted[top()];
        if (!scan(text_, pos, accepted, lx)) return lexer_failure(pos, char_pos, accepted);
        token = make_token(lx, char_pos);
      }
      if (!feed(token)) return false;
      if (token.type == Terminal::END) {
        out = builder_.finish(root_);
        return true;
      }
      char_pos = token.char_end;
      pos = token.end;
      previous_ = token;
      has_previous_ = true;
    }
  }

 private:
  int top() const { return states_.back(); }

  ErrorToken make_token(const Lexeme& lx, std::uint32_t char_pos) const {
    std::uint32_t chars = lx.end - lx.begin;
    if (lx.type == Terminal::ESCAPED_STRING_DOUBLE || lx.type == Terminal::ESCAPED_STRING_SINGLE ||
        lx.type == Terminal::ESCAPED_STRING_BACKTICKS) {
      chars = count_code_points(text_.substr(lx.begin, lx.end - lx.begin));
    }
    return {lx.type, lx.begin, lx.end, char_pos, char_pos + chars, true};
  }

  // lark's end token borrows the last token's position.
  ErrorToken end_token() const {
    ErrorToken end;
    end.type = Terminal::END;
    if (has_previous_) {
      end = previous_;
      end.type = Terminal::END;
    } else {
      end.has_end = false;
    }
    return end;
  }

  // Runs the reductions `token` calls for, then shifts it (or accepts at the end).
  bool feed(const ErrorToken& token) {
    for (;;) {
      std::int16_t action = tb_.action_of(top(), token.type);
      if (action == 0) return parser_failure(token);
      if (action > 0) {
        if (states_.size() >= kMaxStack) return too_deep();
        states_.push_back(action - 1);
        values_.push_back(shifted(token));
        return true;
      }
      const Production& pr = productions_[static_cast<size_t>(-action - 1)];
      if (pr.length == 1 && pr.shape == Shape::inline_) {
        // A unit rule passes its one value up: only the state changes.
        states_.back() = tb_.goto_of(states_[states_.size() - 2], pr.lhs);
      } else if (!reduce(pr)) {
        return false;
      }
      if (token.type == Terminal::END && top() == tb_.end_state) {
        root_ = values_.back().index;
        return true;
      }
    }
  }

  Value shifted(const ErrorToken& token) {
    if (!is_kept(token.type)) return {Value::Type::none, 0};
    TokenId id =
        builder_.add_token({token.type, token.begin, token.end, token.char_begin, token.char_end});
    return {Value::Type::token, id};
  }

  // Pops the production's values, shapes them as lark would, pushes the result.
  bool reduce(const Production& pr) {
    const size_t base = values_.size() - pr.length;
    kept_.clear();
    std::uint32_t reuse_run = kNoRun;
    for (size_t i = base; i < values_.size(); ++i) {
      const Value v = values_[i];
      switch (v.type) {
        case Value::Type::none: break;
        case Value::Type::token: kept_.push_back(Child::token(v.index)); break;
        case Value::Type::node: kept_.push_back(Child::node(v.index)); break;
        case Value::Type::run:
          // A repetition that comes first is extended in place by the next element (the
          // left-recursive helper rules), so long lists cost linear time.
          if (i == base && pr.shape == Shape::splice) {
            reuse_run = v.index;
          } else {
            auto& run = runs_[v.index];
            kept_.insert(kept_.end(), run.begin(), run.end());
            run.clear();
            free_runs_.push_back(v.index);
          }
          break;
      }
    }
    values_.resize(base);
    states_.resize(states_.size() - pr.length);

    Value result{Value::Type::none, 0};
    if (pr.shape == Shape::splice) {
      std::uint32_t id = reuse_run;
      if (id == kNoRun && !free_runs_.empty()) {
        id = free_runs_.back();
        free_runs_.pop_back();
      } else if (id == kNoRun) {
        id = static_cast<std::uint32_t>(runs_.size());
        runs_.emplace_back();
      }
      runs_[id].insert(runs_[id].end(), kept_.begin(), kept_.end());
      result = {Value::Type::run, id};
    } else if (pr.shape == Shape::inline_ && kept_.size() == 1) {
      result = kept_[0].is_node() ? Value{Value::Type::node, kept_[0].index()}
                                  : Value{Value::Type::token, kept_[0].index()};
    } else {
      if (pr.kind == Kind::unknown) throw std::logic_error("grammar: rule without a node kind");
      NodeId id = builder_.add_node(pr.kind, kept_);
      if (builder_.depth(id) > kMaxDepth) return too_deep();
      result = {Value::Type::node, id};
    }
    values_.push_back(result);
    int next = tb_.goto_of(top(), pr.lhs);
    states_.push_back(next);
    return true;
  }

  // The terminals that would let the parser move on from the current stack: each is fed to
  // a copy of the state stack, as lark's InteractiveParser.accepts does.
  TerminalSet accepts() const {
    TerminalSet out;
    tb_.accepted[top()].for_each([&](Terminal t) {
      std::vector<int> stack = states_;
      for (;;) {
        std::int16_t action = tb_.action_of(stack.back(), t);
        if (action == 0) return;
        if (action > 0) break;
        const Production& pr = productions_[static_cast<size_t>(-action - 1)];
        stack.resize(stack.size() - pr.length);
        stack.push_back(tb_.goto_of(stack.back(), pr.lhs));
        if (t == Terminal::END && stack.back() == tb_.end_state) break;
      }
      out.add(t);
    });
    return out;
  }

  void note_state() {
    error_.stack_depth = static_cast<std::uint32_t>(states_.size());
    error_.state = static_cast<std::uint32_t>(top());
    error_.has_previous = has_previous_;
    error_.previous = previous_;
  }

  // No action for the token in the current state (after the reductions it called for).
  bool parser_failure(const ErrorToken& token) {
    error_.kind = SyntaxError::Kind::unexpected_token;
    error_.token = token;
    error_.expected = tb_.accepted[top()];
    error_.accepts = accepts();
    error_.from_lexer = false;
    note_state();
    return false;
  }

  // The state's lexer matched nothing. lark then tries its root lexer (all terminals): a
  // match there is an unexpected token, no match unexpected characters.
  bool lexer_failure(std::uint32_t pos, std::uint32_t char_pos, TerminalSet accepted) {
    note_state();
    error_.from_lexer = true;
    error_.expected = lexer_allowed(accepted);
    error_.expected_end_of_file = error_.expected.empty();
    Lexeme lx;
    if (scan(text_, pos, kAllTerminals, lx)) {
      error_.kind = SyntaxError::Kind::unexpected_token;
      error_.token = make_token(lx, char_pos);
      error_.accepts = accepts();
    } else {
      error_.kind = SyntaxError::Kind::unexpected_characters;
      error_.pos = pos;
      error_.char_pos = char_pos;
    }
    return false;
  }

  bool too_deep() {
    error_.kind = SyntaxError::Kind::too_deep;
    note_state();
    return false;
  }

  static constexpr std::uint32_t kNoRun = ~std::uint32_t{0};

  std::string_view text_;
  const Tables& tb_;
  std::span<const Production> productions_;
  TreeBuilder builder_;
  SyntaxError& error_;
  std::vector<int> states_;
  std::vector<Value> values_;
  std::vector<std::vector<Child>> runs_;  // children of repetitions not yet in their node
  std::vector<std::uint32_t> free_runs_;
  std::vector<Child> kept_;
  NodeId root_ = 0;
  ErrorToken previous_;
  bool has_previous_ = false;
};

}  // namespace

bool parse(std::string_view text, Tree& out, SyntaxError& error) {
  if (text.size() >= kMaxTextBytes) throw std::length_error("expression text too long");
  Parser parser(text, error);
  return parser.run(out);
}

}  // namespace qx::syntax
