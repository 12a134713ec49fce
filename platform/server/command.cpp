// Parsing of the command language and recognition of the system queries.
#include "command.h"

#include <cctype>
#include <charconv>

namespace qvs {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, so a char above 0x7F must go
  // through unsigned char first.
  for (char &c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only a bare word can be a keyword: a quoted 'select' does not match. The word to compare with
// must be given in lower case.
bool keyword(const Token &t, std::string_view word) {
  return t.kind == Token::kWord && lower(t.text) == word;
}

// Caps the text echoed in an error at 32 bytes; substr clamps, so shorter text comes back whole.
std::string head(std::string_view s) {
  return std::string(s.substr(0, 32));
}

// Reads a quoted string starting at text[i] (the quote). On success i is past the closing
// quote.
bool read_quoted(std::string_view text, size_t *i, std::string *out) {
  char q = text[*i];
  size_t j = *i + 1;
  out->clear();
  while (j < text.size()) {
    // Two quotes in a row stand for one: 'it''s' yields it's. The other kind of quote is an
    // ordinary character here and needs no doubling.
    if (text[j] == q) {
      if (j + 1 < text.size() && text[j + 1] == q) {
        out->push_back(q);
        j += 2;
        continue;
      }
      *i = j + 1;
      return true;
    }
    out->push_back(text[j++]);
  }
  // The text ended before the closing quote. *i still points at the opening one, and *out holds
  // what was read.
  return false;
}

bool operand(const std::vector<Token> &t, size_t i, size_t limit, std::string *out,
             ParseError *error) {
  // A marker that is still here had no argument bound to it, so it is refused like a missing
  // token. A quoted '?' has kind kQuoted and passes as data.
  if (i >= t.size() || t[i].kind == Token::kMarker) {
    *error = {Msg::kSyntax, i < t.size() ? t[i].text : std::string("end of command")};
    return false;
  }
  // The limit is in bytes and inclusive: with kMaxKey a key of 255 bytes passes and one of 256 is
  // refused.
  if (t[i].text.size() > limit) {
    *error = {Msg::kTooLong, head(t[i].text)};
    return false;
  }
  *out = t[i].text;
  return true;
}

// Refuses leftover tokens, so that "delete a b" fails at b instead of deleting a.
bool at_end(const std::vector<Token> &t, size_t i, ParseError *error) {
  if (i == t.size()) return true;
  *error = {Msg::kSyntax, head(t[i].text)};
  return false;
}

}  // namespace

bool tokenize(std::string_view text, std::vector<Token> *out, ParseError *error) {
  out->clear();
  if (text.size() > kMaxCommandText) {
    *error = {Msg::kTooLong, head(text)};
    return false;
  }
  size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    Token t;
    if (text[i] == '\'' || text[i] == '"') {
      size_t start = i;
      t.kind = Token::kQuoted;
      if (!read_quoted(text, &i, &t.text)) {
        *error = {Msg::kSyntax, head(text.substr(start))};
        return false;
      }
    } else {
      // A bare word also ends at either quote, so abc'd e' gives two tokens: the word abc and the
      // quoted string d e.
      size_t start = i;
      while (i < text.size() && !is_space(text[i]) && text[i] != '\'' && text[i] != '"') ++i;
      t.text = std::string(text.substr(start, i - start));
      // Only a question mark standing alone is a marker; a? stays a word.
      if (t.text == "?") t.kind = Token::kMarker;
    }
    out->push_back(std::move(t));
  }
  return true;
}

// On false, *out may already hold an op or a key, so it is only meaningful after true.
bool parse_command(const std::vector<Token> &t, Command *out, ParseError *error) {
  *out = Command{};
  if (t.empty()) {
    *error = {Msg::kSyntax, "end of command"};
    return false;
  }
  if (keyword(t[0], "select")) {
    // The star must be a bare word: select '*' reads the key named *.
    if (t.size() >= 2 && t[1].kind == Token::kWord && t[1].text == "*") {
      out->op = Command::kSelectAll;
      return at_end(t, 2, error);
    }
    out->op = Command::kSelectOne;
    return operand(t, 1, kMaxKey, &out->key, error) && at_end(t, 2, error);
  }
  if (keyword(t[0], "insert")) {
    out->op = Command::kInsert;
    // The checks run from left to right and stop at the first failure, so the error names the
    // earliest bad token.
    return operand(t, 1, kMaxKey, &out->key, error) &&
           operand(t, 2, kMaxValue, &out->value, error) && at_end(t, 3, error);
  }
  if (keyword(t[0], "delete")) {
    out->op = Command::kDelete;
    return operand(t, 1, kMaxKey, &out->key, error) && at_end(t, 2, error);
  }
  if (keyword(t[0], "update")) {
    if (!operand(t, 1, kMaxKey, &out->key, error)) return false;
    if (t.size() > 2 && keyword(t[2], "set")) {
      out->op = Command::kUpdateSet;
      return operand(t, 3, kMaxValue, &out->value, error) && at_end(t, 4, error);
    }
    if (t.size() > 2 && keyword(t[2], "add")) {
      out->op = Command::kUpdateAdd;
      std::string n;
      // An int64_t needs at most 20 characters with its sign, so 32 leaves room for leading zeros;
      // longer text is reported as too long, not as bad syntax.
      if (!operand(t, 3, 32, &n, error)) return false;
      const char *b = n.data();
      const char *e = b + n.size();
      // from_chars accepts a leading minus but not a plus, so one plus is skipped here: +5 is read
      // as 5.
      if (b != e && *b == '+') ++b;
      auto [p, ec] = std::from_chars(b, e, out->amount);
      // The whole token must be the number: 12x stops short of e, a lone + leaves nothing to read,
      // and a value outside int64_t sets ec.
      if (ec != std::errc() || p != e || b == e) {
        *error = {Msg::kSyntax, head(n)};
        return false;
      }
      return at_end(t, 4, error);
    }
    *error = {Msg::kSyntax, t.size() > 2 ? head(t[2].text) : std::string("end of command")};
    return false;
  }
  if (keyword(t[0], "admin")) {
    out->op = Command::kAdmin;
    // The admin words are copied unchecked; the list may be empty and may still contain markers.
    out->admin.assign(t.begin() + 1, t.end());
    return true;
  }
  *error = {Msg::kSyntax, head(t[0].text)};
  return false;
}

size_t count_markers(const std::vector<Token> &tokens) {
  size_t n = 0;
  for (const Token &t : tokens) n += t.kind == Token::kMarker ? 1 : 0;
  return n;
}

std::vector<Token> bind_markers(const std::vector<Token> &tokens, const std::vector<Param> &args) {
  std::vector<Token> out;
  out.reserve(tokens.size());
  size_t next = 0;
  for (const Token &t : tokens) {
    // Surplus arguments are ignored, and markers beyond the last argument stay markers, which
    // operand() then refuses.
    if (t.kind != Token::kMarker || next >= args.size()) {
      out.push_back(t);
      continue;
    }
    const Value &v = args[next++].value;
    Token b;
    // As a quoted token, an argument reading set, * or ? stays plain data, because keyword() and
    // the star test accept only words. An integer 7 bound in "update k add ?" still works, since
    // operand() takes quoted tokens too.
    b.kind = Token::kQuoted;
    if (!v.is_null) b.text = v.type == Type::kInt4 ? std::to_string(v.i) : v.text;
    out.push_back(std::move(b));
  }
  return out;
}

namespace {

// SQL-ish tokens of a system query: words (lower-cased), string literals (kept as
// written), single punctuation characters.
struct SqlToken {
  // Tells the string 'select' from the word select, whose text is the same.
  bool literal = false;
  std::string text;
};

// The dot counts as a word character, so master..systransactions is one token and can be compared
// with a single pattern word.
bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$' ||
         c == '#' || c == '@';
}

bool sql_tokens(std::string_view text, std::vector<SqlToken> *out) {
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (is_space(c)) {
      ++i;
    } else if (c == '"' || c == '\'') {
      SqlToken t;
      t.literal = true;
      if (!read_quoted(text, &i, &t.text)) return false;
      out->push_back(std::move(t));
    } else if (is_word_char(c)) {
      size_t start = i;
      while (i < text.size() && is_word_char(text[i])) ++i;
      out->push_back(SqlToken{false, lower(text.substr(start, i - start))});
    } else {
      // With one token per punctuation character, name='x' and name = 'x' give the same three
      // tokens.
      out->push_back(SqlToken{false, std::string(1, c)});
      ++i;
    }
  }
  return true;
}

// Matches tokens against a pattern of words; "'x'" in the pattern is a literal compared
// without case, "?" a literal captured as is.
bool match(const std::vector<SqlToken> &t, std::initializer_list<std::string_view> pattern,
           std::string *captured) {
  // Equal lengths keep t[i++] in range below, and mean that even a trailing semicolon prevents a
  // match.
  if (t.size() != pattern.size()) return false;
  size_t i = 0;
  for (std::string_view p : pattern) {
    const SqlToken &tok = t[i++];
    if (p == "?") {
      // The capture happens before later pattern words are compared. Because the one pattern that
      // uses "?" has it last, a failed match leaves *captured untouched.
      if (!tok.literal) return false;
      *captured = tok.text;
    } else if (p.size() >= 2 && p.front() == '\'') {
      if (!tok.literal || lower(tok.text) != p.substr(1, p.size() - 2)) return false;
    } else if (tok.literal || tok.text != p) {
      return false;
    }
  }
  return true;
}

}  // namespace

SystemQuery recognise_system_query(std::string_view text) {
  SystemQuery q;
  if (text.size() > kMaxCommandText) return q;
  std::vector<SqlToken> t;
  // Text that cannot be tokenized, or does not begin with the word select, stays kNone without
  // trying the patterns.
  if (!sql_tokens(text, &t) || t.empty() || t[0].literal || t[0].text != "select") return q;
  std::string cap;
  if (match(t,
            {"select", "value", "from", "master.dbo.sysconfigures", "where", "name", "=",
             "'enable dtm'"},
            &cap)) {
    q.kind = SystemQuery::kEnableDtm;
  } else if (match(t,
                   {"select", "id", "from", "master.dbo.sysobjects", "where", "name", "=",
                    "'systransactions'", "and", "type", "=", "'s'"},
                   &cap)) {
    q.kind = SystemQuery::kSystransactionsId;
  } else if (match(t,
                   {"select", "state", "from", "master..systransactions", "where", "xactname", "=",
                    "?"},
                   &q.branch)) {
    q.kind = SystemQuery::kBranchState;
    // An over-long name is still recognised, so that system_query can answer kTooLong for it. 255
    // is also the longest @name that dtm_rpc accepts.
    q.too_long = q.branch.size() > 255;
  }
  return q;
}

}  // namespace qvs
