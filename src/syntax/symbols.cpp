/*
 * Turns node kinds and terminals into their names by indexing two constant tables with the
 * enumerator's numeric value. Enums and tables are tied by position alone, so an enumerator added,
 * removed or moved needs the same change in its table.
 */
#include "syntax/symbols.h"

#include <array>

namespace qx::syntax {
namespace {

// The extra slot is for `unknown`, whose value equals kKindCount. A forgotten entry still
// compiles: later names shift down and the last becomes empty.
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

// lark's names for the terminals, in the order of the enum.
constexpr std::array<std::string_view, kTerminalCount + 1> kTerminalNames = {
    "NAME",
    "NUMBER",
    "ESCAPED_STRING_DOUBLE",
    "ESCAPED_STRING_SINGLE",
    "ESCAPED_STRING_BACKTICKS",
    "IF",
    "ELSE",
    "OR",
    "AND",
    "NOT",
    "IN",
    "TRUE",
    "FALSE",
    "NONE",
    "__ANON_0",  // "=="
    "__ANON_1",  // "!="
    "__ANON_2",  // "<="
    "LESSTHAN",
    "__ANON_3",  // ">="
    "MORETHAN",
    "PLUS",
    "MINUS",
    "STAR",
    "SLASH",
    "__ANON_4",  // "//"
    "PERCENT",
    "LPAR",
    "RPAR",
    "LSQB",
    "RSQB",
    "COMMA",
    "$END",
    "",
};

}  // namespace

std::string_view kind_name(Kind kind) noexcept { return kKindNames[static_cast<size_t>(kind)]; }

// No range check: EQUAL is 14 and gives "__ANON_0"; `other` is 32, the final empty entry.
std::string_view terminal_name(Terminal t) noexcept {
  return kTerminalNames[static_cast<size_t>(t)];
}

}  // namespace qx::syntax
