// Keeping the listing window current: a thread that waits for the
// service's change notice and draws the window's view again after the
// notes changed by any way (a save in the editor, a write by another 9P
// client, cd, Get, Put). It draws promptly after a change, and changes
// close together are drawn once, at most a few times a second; while
// nothing changes it sleeps. A window with unsaved edits is left alone
// until it is clean again, so that nothing the user typed is lost.
#ifndef TAVELO_APP_REDRAW_H_
#define TAVELO_APP_REDRAW_H_

#include <cstdint>
#include <memory>

namespace tavelo::acme {
class Win;
}

namespace tavelo::app {

// Starts the thread for w, which shows the notes as they were at the
// service's change count drawn; it ends with the process, or when the
// window is gone.
void StartRedrawing(std::shared_ptr<acme::Win> w, uint64_t drawn);

// Tells the thread that the event loop has just acted on the window (a
// command drew it, or kept the user's text): what changed meanwhile is
// drawn no sooner than the shortest time between redraws after it.
void ListingActedOn();

}  // namespace tavelo::app

#endif  // TAVELO_APP_REDRAW_H_
