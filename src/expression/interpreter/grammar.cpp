// quorvex.sdk.engines.expression.grammar: the expression language as a lark grammar.
//
// The module holds one name, EXPRESSION_GRAMMAR. The C++ parser (src/syntax/) parses the same
// language from productions that mirror this text rule for rule; the tests hold the two
// together against lark.
#include "common/module.h"
#include "common/module_frame.h"
#include "expression/modules.h"

namespace qx::expression {
namespace {

// The delimiter grammar in the raw string is needed because the text itself holds a parenthesis
// followed by a quote, which would end a plain raw literal. Lines starting with // inside it are
// lark comments and part of the Python string. A rule marked ? vanishes when it has one child, so
// 1 + 2 * 3 becomes add(number, mul(number, number)), with no nodes for the levels between. The
// names after -> become node names, and Eval's methods are found by them, so renaming one here
// alone breaks evaluation. Single quotes and backticks give str_var, a variable lookup, while
// double quotes give string, a text literal.
constexpr char kExpressionGrammar[] = R"grammar(
// ---------------------------------------------------------------------------
// Expressions, from the loosest binding to the tightest
// ---------------------------------------------------------------------------

?start: expression

?expression: expression "if" expression "else" expression   -> conditional
           | disjunction

?disjunction: disjunction ("or" disjunction)+                -> logical_or
            | conjunction

?conjunction: conjunction ("and" conjunction)+               -> logical_and
            | inversion

?inversion: "not" inversion                                  -> atom_not
          | comparison

?comparison: comparison "==" comparison                      -> comparison_equal
           | comparison "!=" comparison                      -> comparison_not_equal
           | comparison "<=" comparison                      -> comparison_less_equal
           | comparison "<" comparison                       -> comparison_less_than
           | comparison ">=" comparison                      -> comparison_greater_equal
           | comparison ">" comparison                       -> comparison_greater_than
           | comparison "not" "in" comparison                -> within_not_in
           | comparison "in" comparison                      -> within_in
           | sum

?sum: sum "+" term                                           -> add
    | sum "-" term                                           -> sub
    | term

?term: term "*" factor                                       -> mul
     | term "/" factor                                       -> div
     | term "//" factor                                      -> floor_div
     | term "%" factor                                       -> mod
     | factor

// ?power: factor "**" power -> pow    (no power operator in the language)

?factor: "+" factor                                          -> atom_pos
       | "-" factor                                          -> atom_neg
       | func_call

?func_call: NAME "(" arguments ")"                           -> function
          | atom

?atom: NAME                                                  -> cpp_var
     | ESCAPED_STRING_SINGLE                                 -> str_var
     | ESCAPED_STRING_BACKTICKS                              -> str_var
     | "True"                                                -> true
     | "False"                                               -> false
     | "None"                                                -> null
     | ESCAPED_STRING_DOUBLE                                 -> string
     | NUMBER                                                -> number
     | group
     | list

?group: "(" expression ")"

?list: "[" arguments "]"                                     -> array

?arguments: [argument_items?]

?argument_items: expression ("," expression)*                -> arguments_list

// ---------------------------------------------------------------------------
// Terminals
// ---------------------------------------------------------------------------

%import common.CNAME -> NAME
%import common.NUMBER
%import common.ESCAPED_STRING -> ESCAPED_STRING_DOUBLE
%import common._STRING_ESC_INNER

ESCAPED_STRING_SINGLE: "'" _STRING_ESC_INNER "'"
ESCAPED_STRING_BACKTICKS: "`" _STRING_ESC_INNER "`"

%import common.WS_INLINE
%ignore WS_INLINE
)grammar";

// Returns 0 on success and -1 on failure, as a module's setup step does. The new string is not
// checked before it is passed on, so a failed creation relies on add_object to return false for
// null. PyUnicode_FromString reads UTF-8 up to the first zero byte, so the grammar text must hold
// neither invalid UTF-8 nor an embedded zero.
int add_grammar(PyObject* module) {
  Ref grammar = Ref::steal(PyUnicode_FromString(kExpressionGrammar));
  return add_object(module, "EXPRESSION_GRAMMAR", grammar.get()) ? 0 : -1;
}

// The interpreter module imports the grammar by this dotted name, both in its header text and in
// its table of lark objects, so a change here must be made there too. The object is constexpr
// because it serves as a template argument below.
constexpr ModuleSpec kSpec = {.name = "quorvex.sdk.engines.expression.grammar",
                              .setup = add_grammar};

}  // namespace

// Stands outside the unnamed namespace so that other source files can link to it. No state type is
// given, unlike interpreter_def, since setup keeps nothing beyond the module's one attribute.
PyModuleDef* grammar_def() { return module_def<kSpec>(); }

}  // namespace qx::expression
