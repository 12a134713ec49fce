/*
 * command.h: the key-value command language and the system queries, parsed.
 *
 * Internal to the engine; the language is documented in docs/server.md. Parsing never
 * touches data: it turns text into a Command (or an error message id with the token it
 * stopped at), so that a malformed command changes nothing.
 *
 *   select KEY | select * | insert KEY VALUE | update KEY set VALUE | update KEY add N
 *   delete KEY | admin WORD...
 *
 * A KEY or VALUE is a bare word or a quoted string ('...' or "...", the quote doubled
 * inside). Keywords are case-insensitive. "?" is a marker that a dynamic statement's
 * argument replaces as a whole token, so an argument can never change the command's shape.
 */
#ifndef QVS_COMMAND_H
#define QVS_COMMAND_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "messages.h"
#include "qvs/reply.h"

namespace qvs {

inline constexpr size_t kMaxKey = 255;
inline constexpr size_t kMaxValue = 255;
inline constexpr size_t kMaxCommandText = 16384;

struct Token {
  enum Kind : uint8_t { kWord, kQuoted, kMarker } kind = kWord;
  std::string text;
};

struct ParseError {
  Msg msg = Msg::kSyntax;
  std::string arg;
};

// Splits text into tokens. false on an unterminated quote or an over-long text.
bool tokenize(std::string_view text, std::vector<Token> *out, ParseError *error);

struct Command {
  enum Op : uint8_t { kSelectOne, kSelectAll, kInsert, kUpdateSet, kUpdateAdd, kDelete, kAdmin };
  Op op = kSelectOne;
  std::string key;
  std::string value;
  int64_t amount = 0;
  std::vector<Token> admin;  // the tokens after "admin"
  bool is_read() const { return op == kSelectOne || op == kSelectAll; }
};

bool parse_command(const std::vector<Token> &tokens, Command *out, ParseError *error);
// Number of "?" markers.
size_t count_markers(const std::vector<Token> &tokens);
// Replaces the markers, in order, by the arguments as quoted tokens. The caller checked the
// count. Integers become their decimal text; null values the empty string.
std::vector<Token> bind_markers(const std::vector<Token> &tokens, const std::vector<Param> &args);

// The system queries the library sends, recognised after folding white space and case.
struct SystemQuery {
  enum Kind : uint8_t { kNone, kEnableDtm, kSystransactionsId, kBranchState } kind = kNone;
  std::string branch;  // kBranchState: the literal, exactly as written
  bool too_long = false;
};
SystemQuery recognise_system_query(std::string_view text);

}  // namespace qvs

#endif
