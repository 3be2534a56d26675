// Decoders for the texts that Acme's files deliver: one message of a
// window's event file, the lines of index and the lines of log. They are
// pure functions over bytes, so the callers can buffer the file's data as
// it arrives and decode whole messages only.
#ifndef TAVELO_ACME_PARSE_H_
#define TAVELO_ACME_PARSE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "acme/acme.h"
#include "base/error.h"

namespace tavelo::acme {

// One message of the event file as Acme writes it: origin, type, start,
// end, flag, character count and the text of that many characters.
struct EventMessage {
  char c1 = 0;
  char c2 = 0;
  int q0 = 0;
  int q1 = 0;
  int flag = 0;
  int nr = 0;
  std::string text;
};

// Decodes the message at the front of buf. Returns the bytes it took, or
// 0 when buf holds only the beginning of a message (read more and call
// again). Bytes that cannot begin or continue a message are an error.
// The count is in characters: a byte that is not part of valid UTF-8
// counts as one character.
Result<size_t> DecodeEventMessage(std::string_view buf, EventMessage* m);

// Whether an event carries Acme's expansion as a second message (an
// execute, a look or a reverse look, X x L l R r, whose flag has bit 2),
// and the chorded argument as two more messages (an execute whose flag has
// bit 8).
bool HasExpansion(const EventMessage& m);
bool HasChordedArg(const EventMessage& m);

// The text a client writes to the event file to hand e back to Acme.
std::string EncodeWriteBack(const Event& e);

// The windows of an index text: per line the id and the tag text before
// the first " Del Snarf ". A line without it, or without the five numbers
// in front of the tag, fails the whole listing.
Result<std::vector<WinInfo>> ParseIndex(std::string_view index);

// One log line without its newline: id, operation and name, split at the
// first two blanks; the name is trimmed of white space.
Result<LogEvent> ParseLogLine(std::string_view line);

}  // namespace tavelo::acme

#endif  // TAVELO_ACME_PARSE_H_
