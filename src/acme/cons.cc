// Acme's cons file: what is written to it Acme appends to its +Errors
// window, which it makes when there is none.

#include "9p/conn.h"
#include "acme/acme.h"
#include "acme/service.h"

namespace tavelo::acme {

Result<> WriteCons(std::string_view text) {
  Result<p9::Fid> cons = OpenAcmeFile("cons", p9::OWRITE);
  if (!cons) return Wrapf(std::move(cons.error()), "cannot open acme/cons");
  p9::ClunkGuard guard(*cons);
  return WriteAll(*cons, text);
}

}  // namespace tavelo::acme
