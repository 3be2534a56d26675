// Editing note metadata in the listing window: the user changes titles and
// tags in the listing text and executes Put. What the window showed when
// it was last drawn is kept per window; Put compares each line of the body
// with the drawn line of the same identifier and writes only the fields the
// user edited since then (a title edit writes only the title, a tags edit
// only the keywords). A note that changed in the service since the listing
// was drawn is left alone and reported, as are removed, added or doubled
// lines and values the service would refuse. Notes that the window does
// not show (a filtered listing) are never touched.
#ifndef TAVELO_APP_INDEX_EDIT_H_
#define TAVELO_APP_INDEX_EDIT_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "note/metadata.h"

namespace tavelo::acme {
class Win;
}

namespace tavelo::app {

// One line as the window drew it: the note's title (empty for a note
// shown as "(untitled)") and its tags.
struct DrawnLine {
  std::string title;
  std::vector<std::string> tags;
};

// A drawn listing: the records the window drew, shared with the listing
// rather than copied, ordered by identifier. A line applied by Put is
// replaced by a record of the service's values.
class DrawnListing {
 public:
  DrawnListing() = default;

  // The line drawn for id, or nullopt when the window drew none.
  std::optional<DrawnLine> Find(std::string_view id) const;
  // Replaces (or adds) the line drawn for id.
  void Set(std::string_view id, DrawnLine line);
  void Erase(std::string_view id);

  // Every identifier drawn, in order.
  template <typename F>
  void ForEachIdentifier(F&& f) const {
    for (const auto& r : records_) f(std::string_view(r->identifier));
  }

 private:
  friend DrawnListing DrawnFrom(const note::Results& rs);
  using Record = std::shared_ptr<const note::Metadata>;
  std::vector<Record>::const_iterator Lower(std::string_view id) const;

  std::vector<Record> records_;
};

// The drawn listing of rs, as the window shows it.
DrawnListing DrawnFrom(const note::Results& rs);

// The listing last drawn in the window with that id, kept for its Put.
void RememberDrawn(int window, DrawnListing drawn);
// The same for the listing of shown, in the order the window shows it;
// its drawn listing is made when it is first asked for.
void RememberShown(int window, note::Results shown);
std::optional<DrawnListing> DrawnFor(int window);

// The Put command: reads and decodes the window's body and applies the
// user's edits against what the window last drew. Every line not applied
// is logged with its identifier; the window is then marked clean.
void HandlePut(acme::Win& w);

// Applies the lines of edited that differ from drawn to the service, in
// process, as described above; drawn then holds the service's values for
// every line applied. Returns one line per identifier not applied, saying
// why.
std::vector<std::string> ApplyListingEdits(DrawnListing& drawn,
                                           const note::Results& edited);

}  // namespace tavelo::app

#endif  // TAVELO_APP_INDEX_EDIT_H_
