// The links written in a note's text, in every form the program knows:
//   tavelo:ID                       the identifier of the note linked to
//   [[ID]], [[ID|shown text]]       an identifier
//   [[Title]], [[Title|shown text]] a title or an alias ("#heading" after
//                                   it is not part of it)
//   [text](path)                    a Markdown link to a note file, the
//                                   path relative to the linking note's
//                                   directory or to the notes directory
//   [[file:path]], [[file:path][text]]  an Org link to a note file
// Nothing inside a Markdown fenced code block (``` or ~~~) or an Org
// source or example block (#+begin_src ... #+end_src) is a link. Which note
// a link names is the service's to decide: this reader only tells the
// links apart. Pure functions, safe from any thread.
#ifndef TAVELO_NOTE_LINKS_H_
#define TAVELO_NOTE_LINKS_H_

#include <string>
#include <string_view>
#include <vector>

namespace tavelo::note {

enum class LinkKind {
  kTavelo,  // target is an identifier
  kWiki,    // target is an identifier, a title or an alias
  kFile,    // target is a path (Markdown or Org file link), as written
};

struct Link {
  LinkKind kind;
  std::string target;
  std::string text;  // the whole link as it stands in the note
};

// The links of text in order of appearance.
std::vector<Link> ReadLinks(std::string_view text);

}  // namespace tavelo::note

#endif  // TAVELO_NOTE_LINKS_H_
