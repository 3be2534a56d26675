// The process's one connection to Acme's file service: dialled on first
// use, attached with USER as the user name. When Acme cannot be reached
// the failure is kept and every later call returns it. Also the small
// 9P steps that the window and log files share.
#ifndef TAVELO_ACME_SERVICE_H_
#define TAVELO_ACME_SERVICE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "9p/conn.h"
#include "base/error.h"

namespace tavelo::acme {

// Walks to path (relative to Acme's root) and opens it with mode.
Result<p9::Fid> OpenAcmeFile(std::string_view path, uint8_t mode);

// One Tread of f at offset. The Fid object is only read, so several
// threads may use the same open file at once.
Result<std::string> ReadAt(const p9::Fid& f, uint64_t offset, uint32_t count);

// Reads f from offset 0 until a read returns no data.
Result<std::string> ReadWhole(const p9::Fid& f);

// Writes data to f in pieces that fit a message, cut between characters
// so that no UTF-8 sequence is split across two writes. Empty data is
// one empty write. The Fid object is only read.
Result<> WriteAll(const p9::Fid& f, std::string_view data);

// Windows that Show finds under old_name are found under new_name.
void RenameRemembered(std::string_view old_name, std::string_view new_name);

}  // namespace tavelo::acme

#endif  // TAVELO_ACME_SERVICE_H_
