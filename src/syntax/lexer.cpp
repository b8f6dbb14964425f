/*
 * Reads one lexeme at a given position, steered by the terminals the parser's current state
 * accepts, so the same characters can give different terminals in different states. The first
 * character selects the path: number, name or keyword, quoted text, or operator. The matchers
 * return the end position, and an end equal to the start means no match. Blanks are not handled by
 * the scan itself, so they have to be skipped before it is called.
 */
#include "syntax/lexer.h"

namespace qx::syntax {
namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII ranges only: bytes of multi-byte characters fail here, so they can stand inside quoted
// text but not in a name.
constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_name_start(char c) { return is_letter(c) || c == '_'; }
constexpr bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// The keywords, which are also NAMEs by their spelling.
struct Keyword {
  Terminal type;
  std::string_view text;
};
// No keyword is the beginning of another, so the order of the entries does not affect what is
// matched.
constexpr Keyword kKeywords[] = {
    {Terminal::IF, "if"},     {Terminal::ELSE, "else"},   {Terminal::OR, "or"},
    {Terminal::AND, "and"},   {Terminal::NOT, "not"},     {Terminal::IN, "in"},
    {Terminal::TRUE, "True"}, {Terminal::FALSE, "False"}, {Terminal::NONE, "None"},
};

// The second character of a two-character operator.
constexpr char two_second(Terminal t) { return t == Terminal::DOUBLE_SLASH ? '/' : '='; }

// A read position whose tests check the bounds first, so matchers can run up to the end of the
// text.
struct Cursor {
  std::string_view text;
  std::uint32_t pos;

  bool at(char c) const { return pos < text.size() && text[pos] == c; }
  bool digit() const { return pos < text.size() && is_digit(text[pos]); }
  std::uint32_t digits() {  // [0-9]* ; returns how many
    std::uint32_t start = pos;
    while (digit()) ++pos;
    return pos - start;
  }
};

// (e|E) (+|-)? [0-9]+ at c.pos; advances only on success.
bool exponent(Cursor& c) {
  // Works on a copy so that a failed attempt consumes nothing: in "2e+" the number is just "2".
  Cursor k = c;
  if (!k.at('e') && !k.at('E')) return false;
  ++k.pos;
  if (k.at('+') || k.at('-')) ++k.pos;
  if (k.digits() == 0) return false;
  c = k;
  return true;
}

// lark's NUMBER: FLOAT | INT, with FLOAT: INT _EXP | DECIMAL _EXP?,
// DECIMAL: INT "." INT? | "." INT.
// The alternatives are tried in this order and the first that matches is taken.
std::uint32_t match_number(std::string_view text, std::uint32_t pos) {
  // INT _EXP
  {
    Cursor c{text, pos};
    // Takes "1e5". For "1.5e3" the digits stop at the dot, no exponent follows, and the next
    // alternative takes over.
    if (c.digits() > 0 && exponent(c)) return c.pos;
  }
  // DECIMAL _EXP?
  {
    Cursor c{text, pos};
    bool decimal = false;
    if (c.digits() > 0) {
      if (c.at('.')) {
        ++c.pos;
        c.digits();
        decimal = true;
      }
    } else if (c.at('.')) {
      ++c.pos;
      // A leading dot needs digits after it, while "1." is complete without them: ".5" and "1."
      // match, "." does not.
      decimal = c.digits() > 0;
    }
    if (decimal) {
      exponent(c);
      return c.pos;
    }
  }
  // INT
  Cursor c{text, pos};
  // With no digits at all this returns `pos`, the sign for no match.
  c.digits();
  return c.pos;
}

// A text between `quote`s: ends at the first quote preceded by an even number of
// backslashes; a line feed before it means there is no match (returns pos).
std::uint32_t match_quoted(std::string_view text, std::uint32_t pos, char quote) {
  std::uint32_t backslashes = 0;
  for (std::uint32_t i = pos + 1; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\n') return pos;
    if (ch == quote && backslashes % 2 == 0) return i + 1;
    // Counts the run of backslashes directly before the next character. In "a\"b" the inner quote
    // follows one and is skipped; after two, as in "a\\", the quote closes the text.
    backslashes = ch == '\\' ? backslashes + 1 : 0;
  }
  return pos;
}

// Requires pos <= text.size(), since the unsigned subtraction would wrap otherwise.
bool starts_with_at(std::string_view text, std::uint32_t pos, std::string_view lit) {
  return text.size() - pos >= lit.size() && text.compare(pos, lit.size(), lit) == 0;
}

}  // namespace

// A line feed is not skipped; scan finds no terminal for it and returns false.
std::uint32_t skip_blanks(std::string_view text, std::uint32_t pos) noexcept {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  return pos;
}

// Requires pos < text.size(), as the first character is read unchecked. False covers both
// malformed text and a terminal the state does not accept; in that case only out.begin has been
// set.
bool scan(std::string_view text, std::uint32_t pos, TerminalSet accepted, Lexeme& out) noexcept {
  const char c = text[pos];
  out.begin = pos;
  if (is_digit(c) || c == '.') {
    if (!accepted.contains(Terminal::NUMBER)) return false;
    std::uint32_t end = match_number(text, pos);
    if (end == pos) return false;
    out = {Terminal::NUMBER, pos, end};
    return true;
  }
  if (is_name_start(c)) {
    // Where a NAME is possible the whole word is read first, so "order" is not split into "or" and
    // "der".
    if (accepted.contains(Terminal::NAME)) {
      std::uint32_t end = pos + 1;
      while (end < text.size() && is_name_char(text[end])) ++end;
      std::string_view word = text.substr(pos, end - pos);
      out = {Terminal::NAME, pos, end};
      // The bounds are the shortest and longest keyword lengths, "if" and "False"; a longer
      // keyword would need them widened.
      if (word.size() >= 2 && word.size() <= 5) {
        for (const Keyword& k : kKeywords) {
          // A keyword the state does not accept stays a NAME, as "or" does at the start of an
          // expression.
          if (word[0] == k.text[0] && word == k.text && accepted.contains(k.type)) {
            out.type = k.type;
          }
        }
      }
      return true;
    }
    // Without NAME a keyword is matched as a prefix, with no check of what follows: in "1 orx" OR
    // is taken and "x" is left for the next scan.
    for (const Keyword& k : kKeywords) {
      if (c == k.text[0] && accepted.contains(k.type) && starts_with_at(text, pos, k.text)) {
        out = {k.type, pos, pos + static_cast<std::uint32_t>(k.text.size())};
        return true;
      }
    }
    return false;
  }
  if (c == '"' || c == '\'' || c == '`') {
    Terminal type = c == '"'    ? Terminal::ESCAPED_STRING_DOUBLE
                    : c == '\'' ? Terminal::ESCAPED_STRING_SINGLE
                                : Terminal::ESCAPED_STRING_BACKTICKS;
    if (!accepted.contains(type)) return false;
    std::uint32_t end = match_quoted(text, pos, c);
    if (end == pos) return false;
    out = {type, pos, end};
    return true;
  }
  // Operators and punctuation: the two-character ones where the state takes them.
  const char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
  // Tries the longer operator first, so "<=" is not cut to "<". END as `one` means there is no
  // single-character form; without that test a lone "=" would come back as END in states that
  // accept the end of the text.
  auto pick = [&](Terminal two, Terminal one) {
    if (next == two_second(two) && accepted.contains(two)) {
      out = {two, pos, pos + 2};
      return true;
    }
    if (one != Terminal::END && accepted.contains(one)) {
      out = {one, pos, pos + 1};
      return true;
    }
    return false;
  };
  switch (c) {
    case '=': return pick(Terminal::EQUAL, Terminal::END);
    case '!': return pick(Terminal::NOT_EQUAL, Terminal::END);
    case '<': return pick(Terminal::LESS_EQUAL, Terminal::LESSTHAN);
    case '>': return pick(Terminal::GREATER_EQUAL, Terminal::MORETHAN);
    case '/': return pick(Terminal::DOUBLE_SLASH, Terminal::SLASH);
    default: break;
  }
  Terminal single;
  switch (c) {
    case '+': single = Terminal::PLUS; break;
    case '-': single = Terminal::MINUS; break;
    case '*': single = Terminal::STAR; break;
    case '%': single = Terminal::PERCENT; break;
    case '(': single = Terminal::LPAR; break;
    case ')': single = Terminal::RPAR; break;
    case '[': single = Terminal::LSQB; break;
    case ']': single = Terminal::RSQB; break;
    case ',': single = Terminal::COMMA; break;
    default: return false;
  }
  if (!accepted.contains(single)) return false;
  out = {single, pos, pos + 1};
  return true;
}

// Drops END, which no text matches, and the keywords wherever NAME is present, because scan reads
// them as words there and changes the type afterwards.
TerminalSet lexer_allowed(TerminalSet accepted) noexcept {
  TerminalSet allowed = accepted;
  allowed.remove(Terminal::END);
  if (allowed.contains(Terminal::NAME)) {
    for (const Keyword& k : kKeywords) allowed.remove(k.type);
  }
  return allowed;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is the bytes C3 A9 and
// counts as one.
std::uint32_t count_code_points(std::string_view text) noexcept {
  std::uint32_t n = 0;
  for (char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

}  // namespace qx::syntax
