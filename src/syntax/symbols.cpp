#include "syntax/symbols.h"

#include <array>

namespace qx::syntax {
namespace {

constexpr std::array<std::string_view, kKindCount + 1> kKindNames = {
    "conditional",
    "logical_or",
    "logical_and",
    "atom_not",
    "comparison_equal",
    "comparison_not_equal",
    "comparison_less_equal",
    "comparison_less_than",
    "comparison_greater_equal",
    "comparison_greater_than",
    "within_not_in",
    "within_in",
    "add",
    "sub",
    "mul",
    "div",
    "floor_div",
    "mod",
    "atom_pos",
    "atom_neg",
    "function",
    "cpp_var",
    "str_var",
    "true",
    "false",
    "null",
    "string",
    "number",
    "array",
    "arguments_list",
    "arguments",
    "unknown",
};

struct TerminalInfo {
  std::string_view name;
  std::string_view literal;
};

constexpr std::array<TerminalInfo, kTerminalCount + 1> kTerminals = {{
    {"NAME", ""},
    {"NUMBER", ""},
    {"ESCAPED_STRING_DOUBLE", ""},
    {"ESCAPED_STRING_SINGLE", ""},
    {"ESCAPED_STRING_BACKTICKS", ""},
    {"IF", "if"},
    {"ELSE", "else"},
    {"OR", "or"},
    {"AND", "and"},
    {"NOT", "not"},
    {"IN", "in"},
    {"TRUE", "True"},
    {"FALSE", "False"},
    {"NONE", "None"},
    {"__ANON_0", "=="},
    {"__ANON_1", "!="},
    {"__ANON_2", "<="},
    {"LESSTHAN", "<"},
    {"__ANON_3", ">="},
    {"MORETHAN", ">"},
    {"PLUS", "+"},
    {"MINUS", "-"},
    {"STAR", "*"},
    {"SLASH", "/"},
    {"__ANON_4", "//"},
    {"PERCENT", "%"},
    {"LPAR", "("},
    {"RPAR", ")"},
    {"LSQB", "["},
    {"RSQB", "]"},
    {"COMMA", ","},
    {"$END", ""},
    {"", ""},
}};

}  // namespace

std::string_view kind_name(Kind kind) noexcept { return kKindNames[static_cast<size_t>(kind)]; }

std::optional<Kind> kind_from_name(std::string_view name) noexcept {
  for (int i = 0; i < kKindCount; ++i) {
    if (kKindNames[static_cast<size_t>(i)] == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::string_view terminal_name(Terminal t) noexcept {
  return kTerminals[static_cast<size_t>(t)].name;
}

std::optional<Terminal> terminal_from_name(std::string_view name) noexcept {
  for (int i = 0; i < kTerminalCount; ++i) {
    if (kTerminals[static_cast<size_t>(i)].name == name) return static_cast<Terminal>(i);
  }
  return std::nullopt;
}

std::string_view terminal_literal(Terminal t) noexcept {
  return kTerminals[static_cast<size_t>(t)].literal;
}

}  // namespace qx::syntax
