// The Plan 9 from User Space namespace directory, where services such as
// acme, plumb and tavelo post their sockets.
#ifndef TAVELO_9P_NAMESPACE_H_
#define TAVELO_9P_NAMESPACE_H_

#include <string>

namespace tavelo::p9 {

// NAMESPACE when set and not empty; else "/tmp/ns.USER.DISPLAY" with
// DISPLAY ":0.0" when unset or empty, a final ".0" dropped when DISPLAY is
// text, a colon, digits and ".0", and every "/" replaced by "_".
std::string Namespace();

}  // namespace tavelo::p9

#endif  // TAVELO_9P_NAMESPACE_H_
