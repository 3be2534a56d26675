// The Plan 9 from User Space namespace directory, where services such as
// acme, plumb and tavelo post their sockets, and the user name that those
// services expect in an attach.
#ifndef TAVELO_9P_NAMESPACE_H_
#define TAVELO_9P_NAMESPACE_H_

#include <string>

namespace tavelo::p9 {

// The name of the password-file entry of the process's uid, or "none" when
// there is no entry: the name Acme takes as its own and accepts in an
// attach. USER plays no part.
std::string UserName();

// NAMESPACE when set and not empty; else "/tmp/ns.NAME.DISPLAY" with NAME
// from UserName(), DISPLAY ":0.0" when unset or empty, a final ".0" dropped
// when DISPLAY is text, a colon, digits and ".0", and every "/" replaced
// by "_".
std::string Namespace();

}  // namespace tavelo::p9

#endif  // TAVELO_9P_NAMESPACE_H_
