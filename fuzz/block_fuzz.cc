// The block reader and editor. Reading any content never fails; an edit
// keeps the text after the block byte for byte (the empty lines that close
// a block count as the block's); content without a block gets a new block
// in front of all of it; a block that cannot be read gives no values and
// is never edited; and the same edit made again changes nothing.
//
// Input: one byte choosing the form and whether the content is made as a
// written block followed by a body (else the input is the whole content),
// one byte of keys to edit, then NUL-separated fields: the values of the
// edit (title, tags split at commas, identifier, signature); for a made
// content the values of its block in the same order and then its body; for
// a whole content the content. The values of the edit are reduced to what
// every block form can carry (see Representable).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "harness.h"
#include "note/block.h"
#include "note/edit.h"
#include "note/frontmatter.h"
#include "note/metadata.h"

namespace tavelo::fuzz {
namespace {

using note::FileType;

constexpr FileType kTypes[] = {FileType::kOrg, FileType::kMdYaml,
                               FileType::kMdToml, FileType::kTxt};
constexpr std::string_view kExts[] = {".org", ".md", ".md",  ".txt",
                                      ".ORG", ".Md", ".TXT", ".gpg"};

// The next NUL-separated field of *in (the rest when there is no NUL).
std::string_view Field(std::string_view* in) {
  size_t nul = in->find('\0');
  std::string_view f = in->substr(0, nul);
  in->remove_prefix(nul == std::string_view::npos ? in->size() : nul + 1);
  return f;
}

note::FrontMatter Values(std::string_view* in) {
  note::FrontMatter fm;
  fm.title = Field(in);
  std::string_view tags = Field(in);
  while (!tags.empty()) {
    size_t comma = tags.find(',');
    fm.tags.emplace_back(tags.substr(0, comma));
    if (comma == std::string_view::npos) break;
    tags.remove_prefix(comma + 1);
  }
  fm.identifier = Field(in);
  fm.signature = Field(in);
  return fm;
}

// The values of an edit, reduced to what every form can carry: a value is
// one line without blanks at its ends or quotes (the Markdown forms take
// a quoted value without its quotes), a tag is lower-case letters and
// digits. Other values are written as given and read back otherwise (a
// tag with a blank or a colon, a title in quotes).
note::FrontMatter Representable(note::FrontMatter fm) {
  auto line = [](std::string& v) {
    std::string out;
    for (char c : v) {
      if (c == '\n' || c == '\r') c = ' ';
      if (c != '"' && c != '\'') out += c;
    }
    v = std::string(unicode::TrimSpace(out));
  };
  line(fm.title);
  line(fm.identifier);
  line(fm.signature);
  std::vector<std::string> tags;
  for (const std::string& t : fm.tags) {
    std::string w;
    for (char c : t) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) w += c;
    }
    if (!w.empty()) tags.push_back(w);
  }
  fm.tags = std::move(tags);
  return fm;
}

// Whether content begins like a block of some form, which a rewrite may
// replace even where the reader takes none of its values.
bool OpensBlock(std::string_view content) {
  return content.starts_with("---\n") || content.starts_with("+++\n") ||
         content.starts_with("#+") || content.starts_with("title:");
}

bool HasBlock(const note::Parsed& p) {
  return p.has_title || p.has_tags || p.has_identifier || p.has_signature ||
         !p.fm.title.empty() || !p.fm.tags.empty() || !p.fm.identifier.empty();
}

}  // namespace

void FuzzOne(std::string_view input) {
  if (input.size() < 2) return;
  const unsigned char form = input[0];
  const unsigned keys = static_cast<unsigned char>(input[1]) & note::kBlockAll;
  input.remove_prefix(2);
  const FileType type = kTypes[form & 3];
  const bool made = (form & 4) != 0;

  // The reader takes any content under any extension.
  for (std::string_view ext : kExts) {
    Check(note::UnmarshalBlock(input, ext).has_value(), "reader failed");
  }

  const note::FrontMatter values = Representable(Values(&input));
  std::string content;
  std::string_view body;
  if (made) {
    const note::FrontMatter old = Representable(Values(&input));
    body = input;
    while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    content = note::MarshalBlock(old, type, 1700000000) + std::string(body);
    // The block at the top is what is read, whatever the body holds.
    if (!old.title.empty() && !old.tags.empty() && !old.identifier.empty() &&
        !old.signature.empty()) {
      auto read = note::UnmarshalBlock(content, *note::FileExtensions(type));
      Check(read->file_type == type, "a written block reads as another form");
      Check(read->fm.title == old.title && read->fm.tags == old.tags &&
                read->fm.identifier == old.identifier &&
                read->fm.signature == old.signature,
            "a written block does not read back");
    }
  } else {
    content = input;
  }
  auto parsed = note::UnmarshalBlock(content, *note::FileExtensions(type));
  // Empty lines at the very top go with the new block's own.
  std::string_view text = content;
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  Check(parsed.has_value(), "reader failed");

  auto edited = note::EditBlock(content, type, values, keys);
  const std::optional<note::Block> found = note::FindBlock(content, type);
  if (found && !found->unreadable.empty()) {
    // A block that cannot be read gives nothing and is never written.
    Check(!edited.has_value(), "an unreadable block was edited");
    Check(!parsed->has_title && !parsed->has_tags && !parsed->has_identifier &&
              !parsed->has_signature,
          "an unreadable block gave values");
    return;
  }
  Check(edited.has_value(), "edit of a supported type failed");
  if (!*edited) return;
  const std::string& out = **edited;
  if (type == FileType::kOrg) {
    // The note's own keyword lines at the top stay.
    for (std::string_view rest = text; rest.starts_with("#+");) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // Org keywords are read in any case.
      const std::string lower = unicode::ToLower(line);
      if (!lower.starts_with("#+title:") && !lower.starts_with("#+date:") &&
          !lower.starts_with("#+filetags:") &&
          !lower.starts_with("#+identifier:") &&
          !lower.starts_with("#+signature:")) {
        Check(out.find(line) != std::string::npos,
              "an edit dropped a keyword line of the note");
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (made) {
    Check(out.ends_with(body), "edit changed the text after the block");
  }
  if (!HasBlock(*parsed) && !OpensBlock(text) &&
      !note::FindBlock(content, type)) {
    Check(out.ends_with(text), "new block did not keep the whole content");
  }
  // The Org and plain-text readers search the whole content for each key,
  // so a block line left empty reads the key from a like line further
  // down, if any; the same edit made again is only sure to change nothing
  // when every value of the block is there.
  note::FrontMatter want = HasBlock(*parsed) ? parsed->fm : values;
  if (keys & note::kBlockTitle) want.title = values.title;
  if (keys & note::kBlockTags) want.tags = values.tags;
  if (keys & note::kBlockIdentifier) want.identifier = values.identifier;
  if (keys & note::kBlockSignature) want.signature = values.signature;
  // A Markdown block needs a title or an identifier to be read as one;
  // every note has an identifier, so an edit without one is not checked.
  if (want.identifier.empty()) return;
  if ((type == FileType::kOrg || type == FileType::kTxt) &&
      (want.title.empty() || want.tags.empty() || want.signature.empty())) {
    return;
  }
  auto again = note::EditBlock(out, type, values, keys);
  Check(again.has_value(), "second edit failed");
  if (*again) {
    std::fprintf(stderr, "after one edit:\n%s\nafter two:\n%s\n", out.c_str(),
                 (*again)->c_str());
    Broken("the same edit made again changed the content");
  }
}

}  // namespace tavelo::fuzz
