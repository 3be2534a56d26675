// Acme's log of window operations, one line per read.
#include "acme/acme.h"
#include "acme/parse.h"
#include "acme/service.h"

namespace tavelo::acme {

struct LogReader::Impl {
  p9::Fid fid;
  // Bytes read past the last whole line. Acme hands out one line per
  // read; keeping the rest costs nothing and survives a server that
  // sends more or less.
  std::string buf;
};

LogReader::LogReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LogReader::~LogReader() { Close(); }

Result<std::unique_ptr<LogReader>> LogReader::Open() {
  auto f = OpenAcmeFile("log", p9::OREAD);
  if (!f) return Fail(f.error());
  auto impl = std::make_unique<Impl>();
  impl->fid = std::move(*f);
  return std::unique_ptr<LogReader>(new LogReader(std::move(impl)));
}

Result<LogEvent> LogReader::Read() {
  if (!impl_->fid.valid()) return Fail("read of a closed acme log");
  size_t nl;
  while ((nl = impl_->buf.find('\n')) == std::string::npos) {
    auto data = ReadAt(impl_->fid, 0, 8192);
    if (!data) return Fail(data.error());
    if (data->empty()) return Fail(Error::EndOfFile());
    impl_->buf += *data;
  }
  std::string line = impl_->buf.substr(0, nl);
  impl_->buf.erase(0, nl + 1);
  return ParseLogLine(line);
}

void LogReader::Close() {
  if (impl_->fid.valid()) (void)impl_->fid.Clunk();
  impl_->buf.clear();
}

}  // namespace tavelo::acme
