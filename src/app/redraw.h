// Keeping the listing window current: a thread that watches the service's
// change count and draws the window's view again after the notes changed
// by any way (a save in the editor, a write by another 9P client, cd, Get,
// Put). Changes close together are drawn once, at most a few times a
// second. A window with unsaved edits is left alone until it is clean
// again, so that nothing the user typed is lost.
#ifndef TAVELO_APP_REDRAW_H_
#define TAVELO_APP_REDRAW_H_

#include <memory>

namespace tavelo::acme {
class Win;
}

namespace tavelo {

// Starts the thread for w; it ends with the process.
void StartRedrawing(std::shared_ptr<acme::Win> w);

}  // namespace tavelo

#endif  // TAVELO_APP_REDRAW_H_
