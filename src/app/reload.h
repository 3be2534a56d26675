// The reload: reconciles the note service with the notes directory after
// changes made outside the program. For every note the service's index
// lists, it checks that the recorded file still exists, finds a file moved
// within its directory, drops the record of a note whose file is gone, and
// re-reads title, tags and signature from the file.
#ifndef TAVELO_APP_RELOAD_H_
#define TAVELO_APP_RELOAD_H_

#include <functional>
#include <string>

#include "base/error.h"

namespace tavelo::p9 {
class Fid;
}

namespace tavelo::disk {

// Stores re-read metadata: identifier, title, keywords (tags joined by
// commas), signature.
using UpdateFunc = std::function<Result<>(
    const std::string& identifier, const std::string& title,
    const std::string& keywords, const std::string& signature)>;

// The pass, to run over one connection's root. Only a failure to read the
// index ends it early; every failure that concerns one note is logged and
// the pass goes on.
std::function<Result<>(p9::Fid& f)> GetAll(UpdateFunc updateFunc);

}  // namespace tavelo::disk

#endif  // TAVELO_APP_RELOAD_H_
