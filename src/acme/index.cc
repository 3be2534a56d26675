// The list of Acme's windows, read off its index file.
#include "acme/acme.h"
#include "acme/parse.h"
#include "acme/service.h"

namespace tavelo::acme {

Result<std::vector<WinInfo>> Windows() {
  auto f = OpenAcmeFile("index", p9::OREAD);
  if (!f) return Fail(f.error());
  p9::ClunkGuard guard(*f);
  // Acme makes the index text afresh for every read, so a window made or
  // deleted between two reads would tear a line. A read that comes back
  // shorter than asked, ending a line, had the text's end: stop there
  // rather than read a later version of the text from that offset.
  const uint32_t count = f->conn()->IoUnit();
  std::string text;
  for (;;) {
    auto r = ReadAt(*f, text.size(), count);
    if (!r) return Fail(r.error());
    text += *r;
    if (r->empty() || (r->size() < count && text.ends_with('\n'))) break;
  }
  return ParseIndex(text);
}

}  // namespace tavelo::acme
