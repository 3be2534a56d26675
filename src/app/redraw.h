// Keeping the listing window current: a thread that waits for the
// service's change notice and draws the window's view again after the
// notes changed by any way (a save in the editor, a write by another 9P
// client, cd, Get, Put). It draws promptly after a change, and changes
// close together are drawn once, at most a few times a second; while
// nothing changes it sleeps. A window with unsaved edits is left alone
// until it is clean again, so that nothing the user typed is lost.
#ifndef TAVELO_APP_REDRAW_H_
#define TAVELO_APP_REDRAW_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "note/metadata.h"

namespace tavelo::acme {
class Win;
struct Event;
}  // namespace tavelo::acme

namespace tavelo::app {

// Starts the thread for w, which shows the notes as they were at the
// service's change count drawn; it ends with the process, or when the
// window is gone.
void StartRedrawing(std::shared_ptr<acme::Win> w, uint64_t drawn);

// Tells the thread that the event loop has just acted on the window (a
// command drew it, or kept the user's text): what changed meanwhile is
// drawn no sooner than the shortest time between redraws after it.
void ListingActedOn();

// What the user has done in the listing window so far: the event loop
// counts each event it reads, before it waits for the listing, so that a
// redraw in progress sees the user at once and stops.
struct UserActivity {
  uint64_t events = 0;  // keyboard and mouse events
  uint64_t edits = 0;   // of them, insertions and deletions in the body
};
void NoteEvent(const acme::Event& e);
UserActivity CurrentActivity();

// A stretch where two listings differ: the old lines [old_begin, old_end)
// give way to the new lines [new_begin, new_end).
struct Hunk {
  size_t old_begin = 0, old_end = 0;
  size_t new_begin = 0, new_end = 0;
};

// The hunks that turn the listing of old into that of now, top to bottom,
// keeping the longest run of lines the two share in the same order. Two
// lines are the same when they show the same record or the same text.
std::vector<Hunk> DiffListings(const note::Results& old,
                               const note::Results& now);

}  // namespace tavelo::app

#endif  // TAVELO_APP_REDRAW_H_
