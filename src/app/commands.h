// The listing window's commands: what the event loop does with each event
// that Acme reports for the window. A look at a note identifier plumbs the
// note; executing Get, New, Put, Look, Remove or Links runs that command,
// whose argument is the rest of a swept text ("Look tag:x"), the chorded
// argument, or both joined by a blank; looks and executes that are not
// ours are handed back to Acme, and every other event is dropped.
#ifndef TAVELO_APP_COMMANDS_H_
#define TAVELO_APP_COMMANDS_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavelo::acme {
class Win;
struct Event;
}  // namespace tavelo::acme

namespace tavelo::app {

// Handles e, or writes it back to Acme; returns when the command is done.
// Nothing here fails the loop: each failure is one line on standard error
// that names the command.
void DispatchEvent(acme::Win& w, const acme::Event& e);

// Whether e only reports an insertion or deletion that Acme has made
// (from the keyboard, the mouse or a write to the window's files): such
// events are dropped and need nothing of the listing.
bool IsEditReport(const acme::Event& e);

// A command as executed: its word and its argument.
struct Command {
  std::string name;
  std::string arg;
};
// The command of an execute whose text is text and whose chorded argument
// is chorded: the first word of text, and the rest of text (trimmed) and
// chorded joined by a blank.
Command SplitCommand(std::string_view text, std::string_view chorded);

// Runs plumb with arg, its output discarded: an absolute path is sent to
// the editor's "edit" port whatever the rules say; other text (a link) is
// plumbed by the rules.
Result<> RunPlumb(const std::string& arg);

// Runs "plumb tavelo:ID" and waits for it; a failure is logged.
void PlumbIdentifier(std::string_view identifier);

// The commands, each on its argument where it takes one.
void HandleGet(acme::Win& w);
void HandleNew(acme::Win& w, std::string_view arg);
void HandleLook(acme::Win& w, std::string_view arg);
void HandleRemove(acme::Win& w, std::string_view arg);
void HandleLinks(acme::Win& w, std::string_view arg);

}  // namespace tavelo::app

#endif  // TAVELO_APP_COMMANDS_H_
