/*
 * reader.cpp: the configuration-file reader (intl_open, intl_nextsection, intl_nextentry,
 * intl_nextvalue, intl_close). The syntax is described in docs/config-file-syntax.md.
 *
 * NOTES
 * intl_open reads and parses the whole file into a flat list of tokens (section, entry,
 * value, and at most one error, which ends the list). The three walk calls move one cursor
 * over that list:
 *   - nextsection skips whatever is left of the current section;
 *   - nextentry skips the rest of the current entry's values and stops (returning null) at
 *     the next section, so that nextsection then returns it;
 *   - nextvalue stops (returning null) at anything that is not a value.
 * nextsection or nextentry reaching the error token returns null with *status set to the line
 * number of the malformed line, and so does every later call of the two: what precedes a
 * malformed line is still delivered, in file order (an entry whose own line is malformed is
 * not). nextvalue only ever ends the values of its entry. The returned text is a copy in the
 * state's scratch buffer, so the caller may modify it; it lives until the next reader call.
 */
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "platform/client/bom.h"
#include "platform/client/hooks.h"
#include "zorcli/zorcli.h"

namespace zorcli {

namespace {

enum class Tok { kSection, kEntry, kValue, kError };

struct Token {
  Tok kind;
  std::string text;
  int line;
};

struct Reader {
  std::vector<Token> tokens;
  size_t pos = 0;
  bool in_section = false;
  bool in_entry = false;
  std::string scratch;
};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string trim(const std::string &s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A logical line: physical lines joined at trailing backslashes.
struct Logical {
  std::string text;
  int line;       // number of its first physical line
  bool indented;  // its first physical line starts with white space
};

// True when the line ends with a backslash that is not inside a quoted value.
bool continues(const std::string &line) {
  size_t e = line.size();
  while (e > 0 && is_blank(line[e - 1])) --e;
  if (e == 0 || line[e - 1] != '\\') return false;
  bool quoted = false;
  for (size_t i = 0; i + 1 < e; ++i) {
    if (line[i] == '"') quoted = !quoted;
  }
  return !quoted;
}

std::vector<Logical> logical_lines(const std::string &content) {
  std::vector<std::string> physical;
  size_t start = 0;
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string::npos) nl = content.size();
    std::string line = content.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    physical.push_back(line);
    start = nl + 1;
  }
  std::vector<Logical> out;
  for (size_t i = 0; i < physical.size(); ++i) {
    Logical l{physical[i], static_cast<int>(i) + 1,
              !physical[i].empty() && is_blank(physical[i][0])};
    while (continues(l.text) && i + 1 < physical.size()) {
      size_t e = l.text.size();
      while (is_blank(l.text[e - 1])) --e;
      l.text.resize(e - 1);  // drop the backslash
      const std::string &next = physical[++i];
      size_t b = 0;
      while (b < next.size() && is_blank(next[b])) ++b;
      l.text += next.substr(b);
    }
    out.push_back(std::move(l));
  }
  return out;
}

// Splits a value list at unquoted commas. False on a malformed quote.
bool parse_values(const std::string &text, int line, std::vector<Token> *out) {
  size_t i = 0;
  const size_t n = text.size();
  while (i <= n) {
    while (i < n && is_blank(text[i])) ++i;
    if (i < n && text[i] == '"') {
      std::string value;
      ++i;
      bool closed = false;
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            value += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value += text[i++];
      }
      if (!closed) return false;
      while (i < n && is_blank(text[i])) ++i;
      if (i < n && text[i] != ',') return false;
      out->push_back({Tok::kValue, value, line});
      ++i;  // past the comma (or the end)
      continue;
    }
    size_t comma = text.find(',', i);
    if (comma == std::string::npos) comma = n;
    const std::string value = trim(text.substr(i, comma - i));
    if (value.find('"') != std::string::npos) return false;
    if (!value.empty()) out->push_back({Tok::kValue, value, line});
    i = comma + 1;
  }
  return true;
}

std::vector<Token> parse(const std::string &content) {
  std::vector<Token> toks;
  bool in_section = false;
  bool entry_open = false;  // an indented line continues the open entry
  auto fail = [&toks](int line) {
    toks.push_back({Tok::kError, {}, line});
    return toks;
  };
  for (const Logical &l : logical_lines(content)) {
    const std::string t = trim(l.text);
    if (t.empty()) {
      entry_open = false;
      continue;
    }
    if (t[0] == ';' || t[0] == '#') continue;
    if (l.indented && entry_open) {
      if (!parse_values(t, l.line, &toks)) return fail(l.line);
      continue;
    }
    if (t[0] == '[') {
      if (t.back() != ']') return fail(l.line);
      const std::string name = trim(t.substr(1, t.size() - 2));
      if (name.empty() || name.find_first_of("[]") != std::string::npos) {
        return fail(l.line);
      }
      toks.push_back({Tok::kSection, name, l.line});
      in_section = true;
      entry_open = false;
      continue;
    }
    const size_t eq = t.find('=');
    if (!in_section || eq == std::string::npos) return fail(l.line);
    const std::string name = trim(t.substr(0, eq));
    if (name.empty() || name.find_first_of("\"[]") != std::string::npos) {
      return fail(l.line);
    }
    std::vector<Token> values;
    if (!parse_values(t.substr(eq + 1), l.line, &values)) return fail(l.line);
    toks.push_back({Tok::kEntry, name, l.line});
    for (Token &v : values) toks.push_back(std::move(v));
    entry_open = true;
  }
  return toks;
}

Reader *reader_of(INTL_STATE *state) {
  return state == nullptr ? nullptr : static_cast<Reader *>(state->impl);
}

void set_status(CS_INT *status, CS_INT value) {
  if (status != nullptr) *status = value;
}

char *deliver(Reader *r, const Token &t) {
  r->scratch = t.text;
  return r->scratch.data();
}

// Common start of the walk calls: the hook, the state check and the error token.
bool walk_start(Call call, INTL_STATE *state, CS_INT *status, Reader **out) {
  CS_RETCODE rc;
  if (hook_fire(call, &rc)) {
    set_status(status, rc);
    return false;
  }
  Reader *r = reader_of(state);
  if (r == nullptr) {
    set_status(status, -1);
    return false;
  }
  set_status(status, 0);
  *out = r;
  return true;
}

}  // namespace

}  // namespace zorcli

using namespace zorcli;

extern "C" {

ZORCLI_API CS_RETCODE intl_open(const char *path, INTL_STATE *state) {
  CS_RETCODE rc;
  if (hook_fire(Call::intl_open, &rc)) return rc;
  if (state == nullptr) return CS_FAIL;
  state->impl = nullptr;
  if (path == nullptr) return CS_FAIL;
  std::FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return CS_FAIL;
  std::string content;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return CS_FAIL;
  strip_utf8_bom(&content);
  auto *r = new (std::nothrow) Reader;
  if (r == nullptr) return CS_MEM_ERROR;
  r->tokens = parse(content);
  state->impl = r;
  return CS_SUCCEED;
}

ZORCLI_API char *intl_nextsection(INTL_STATE *state, CS_INT *status) {
  Reader *r = nullptr;
  if (!walk_start(Call::intl_nextsection, state, status, &r)) return nullptr;
  while (r->pos < r->tokens.size()) {
    const Token &t = r->tokens[r->pos];
    if (t.kind == Tok::kError) {
      set_status(status, t.line);
      return nullptr;
    }
    ++r->pos;
    if (t.kind == Tok::kSection) {
      r->in_section = true;
      r->in_entry = false;
      return deliver(r, t);
    }
  }
  r->in_section = false;
  r->in_entry = false;
  return nullptr;
}

ZORCLI_API char *intl_nextentry(INTL_STATE *state, CS_INT *status) {
  Reader *r = nullptr;
  if (!walk_start(Call::intl_nextentry, state, status, &r)) return nullptr;
  if (!r->in_section) return nullptr;
  while (r->pos < r->tokens.size()) {
    const Token &t = r->tokens[r->pos];
    switch (t.kind) {
      case Tok::kError:
        set_status(status, t.line);
        return nullptr;
      case Tok::kSection:
        r->in_entry = false;
        return nullptr;
      case Tok::kEntry:
        ++r->pos;
        r->in_entry = true;
        return deliver(r, t);
      case Tok::kValue:
        ++r->pos;  // what the caller left of the previous entry
        break;
    }
  }
  r->in_entry = false;
  return nullptr;
}

ZORCLI_API char *intl_nextvalue(INTL_STATE *state, CS_INT *status) {
  Reader *r = nullptr;
  if (!walk_start(Call::intl_nextvalue, state, status, &r)) return nullptr;
  if (!r->in_entry || r->pos >= r->tokens.size()) return nullptr;
  // The end of the values; an error that follows is for nextentry or nextsection to report.
  const Token &t = r->tokens[r->pos];
  if (t.kind != Tok::kValue) return nullptr;
  ++r->pos;
  return deliver(r, t);
}

ZORCLI_API CS_RETCODE intl_close(INTL_STATE *state) {
  CS_RETCODE rc;
  if (hook_fire(Call::intl_close, &rc)) return rc;
  Reader *r = reader_of(state);
  if (r == nullptr) return CS_FAIL;
  delete r;
  state->impl = nullptr;
  return CS_SUCCEED;
}

}  // extern "C"
