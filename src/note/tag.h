// The one tag rule. A tag is one or more lower-case letters (Ll), letters
// without case (Lo) or decimal digits (Nd), in any script; nothing else,
// so a tag can never hold a comma, a blank, an underscore, a dot, a quote or
// a control character. Every place where tags enter the program (note
// creation, keywords writes, the listing's Put, the listing reader, names
// and blocks found on disk) asks this module.
#ifndef TAVELO_NOTE_TAG_H_
#define TAVELO_NOTE_TAG_H_

#include <string>
#include <string_view>

namespace tavelo::note {

// Whether tag follows the rule.
bool IsValidTag(std::string_view tag);

// The tag as the rule allows it, for tags read from names and blocks that
// other tools wrote: lower-cased by the simple case mapping, with every
// character outside the rule dropped. May be empty, which means no tag.
std::string NormalizeTag(std::string_view tag);

}  // namespace tavelo::note

#endif  // TAVELO_NOTE_TAG_H_
