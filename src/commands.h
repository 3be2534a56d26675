// The listing window's commands: what the event loop does with each event
// that Acme reports for the window. A look at a note identifier plumbs the
// note; executing Get, New, Put, Look or Remove runs that command (an
// argument comes only as the chorded argument); everything else is handed
// back to Acme for its own action.
#ifndef TAVELO_COMMANDS_H_
#define TAVELO_COMMANDS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavelo::acme {
class Win;
struct Event;
}  // namespace tavelo::acme

namespace tavelo {

// Whether text is exactly an identifier: eight ASCII digits, "T", six
// ASCII digits.
bool isIdentifier(std::string_view text);

// Handles e, or writes it back to Acme; returns when the command is done.
// Nothing here fails the loop: failures are logged.
void dispatchEvent(acme::Win& w, const acme::Event& e);

// Runs plumb with arg, its output discarded: an absolute path is sent to
// the editor's "edit" port whatever the rules say; other text (a link) is
// plumbed by the rules.
Result<> runPlumb(const std::string& arg);

// Runs "plumb tavelo:ID" and waits for it; a failure is logged.
void plumbIdentifier(std::string_view identifier);

// The commands, each on the chorded argument where it takes one.
void handleGet(acme::Win& w);
void handleNew(acme::Win& w, std::string_view arg);
void handleLook(acme::Win& w, std::string_view arg);
void handleRemove(acme::Win& w, std::string_view arg);

}  // namespace tavelo

#endif  // TAVELO_COMMANDS_H_
