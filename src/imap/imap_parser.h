#pragma once
// The IMAP response parser: bytes from the server in, one Response out.
//
// parse_response(input) looks at the start of `input` and returns exactly one of:
//   - the response and `consumed`, the number of bytes it took, up to and including its final
//     line end (CRLF, or a bare LF, which some servers send);
//   - NeedMore: `input` ends before the response does (a line, a quoted string or a literal
//     is cut off). Nothing is consumed; call again from the same start with more bytes;
//   - Malformed: the bytes break the lexical rules: a number that is not all digits where
//     digits are required or that does not fit its type, a CR or LF inside a quoted string, a
//     literal larger than the limit, lists nested deeper than the limit;
//   - Unexpected: well-formed tokens where the grammar allows none of that kind: a list where
//     a number belongs, an unknown status word in a tagged response, a missing space.
// `offset` of the error is where in `input` the parser stopped.
//
// Untagged responses the program has no use for (STATUS, NAMESPACE, ENABLED, VANISHED, ...)
// are skipped whole, literals included, and returned as OtherUntagged; they never fail.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap_response.h"
#include "util/expected.h"

namespace ormel {

struct ParserLimits {
  size_t max_literal = size_t{128} << 20;  // bytes of one literal
  size_t max_depth = 64;                   // nesting of parenthesised lists
};

struct ParseError {
  enum class Cause { NeedMore, Malformed, Unexpected };
  Cause cause = Cause::Malformed;
  size_t offset = 0;
  std::string message;

  // "malformed response at byte 12: number too large"
  std::string describe() const;
};

struct ParsedResponse {
  Response response;
  size_t consumed = 0;
};

Expected<ParsedResponse, ParseError> parse_response(std::string_view input,
                                                    const ParserLimits& limits = {});

// The same for a response whose literals were read apart from its text (as the client reads
// them off the wire): `input` holds each "{n}" announcement and its line end but not the n
// bytes, which are `literals`, in order. Each literal is moved out of the list into the
// response, so its bytes are not copied again.
Expected<ParsedResponse, ParseError> parse_response(std::string_view input,
                                                    std::vector<std::string>& literals,
                                                    const ParserLimits& limits = {});

// If `line` (without its line end) ends with a literal announcement "{n}" or "{n+}", the
// announced length: none when it does not; a length too large for 64 bits is reported as
// Malformed through `error`.
std::optional<uint64_t> literal_announcement(std::string_view line, bool& malformed);

}  // namespace ormel
