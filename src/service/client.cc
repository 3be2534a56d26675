/*
 * Gives a function a short-lived 9P session with the program's own note service, and moves whole
 * files through the root fid it receives. With9P owns the connection, so that root must not be
 * kept after the function returns.
 */
#include "service/client.h"

#include "9p/conn.h"
#include "9p/namespace.h"
#include "base/unicode.h"

namespace tavelo::service {

namespace {

// Each read asks for this much; the connection lowers it to msize - 24.
constexpr uint32_t kReadChunk = 8192;

}  // namespace

Result<> With9P(const std::function<Result<>(p9::Fid& root)>& fn) {
  std::string ns = p9::Namespace();
  if (ns.empty()) return Fail("failed to get namespace");
  auto conn = p9::Conn::Dial(ns + "/tavelo");
  if (!conn) return Wrapf(conn.error(), "failed to connect to tavelo service");
  std::shared_ptr<p9::Conn> c = std::move(*conn);
  // 9P wants the version exchange before any attach, as it settles the message size.
  if (auto v = c->Version(p9::Conn::kDefaultMsize); !v) {
    c->Close();
    return Wrapf(v.error(), "failed to connect to tavelo service");
  }
  auto root = c->Attach("tavelo", "");
  if (!root) {
    c->Close();
    return Wrapf(root.error(), "failed to attach");
  }
  // The result is held so that clunk and close still run when fn fails.
  Result<> result = fn(*root);
  if (root->valid()) (void)root->Clunk();
  c->Close();
  return result;
}

Result<> WriteFile(p9::Fid& f, std::string_view path, std::string_view data) {
  auto file = f.WalkOpen(path, p9::OWRITE);
  if (!file) return Fail(file.error());
  Result<> written = file->Write(data);
  (void)file->Clunk();
  return written;
}

Result<std::string> ReadFile(p9::Fid& f, std::string_view path) {
  auto file = f.WalkOpen(path, p9::OREAD);
  if (!file) return Fail(file.error());
  p9::ClunkGuard guard(*file);
  std::string content;
  for (;;) {
    auto chunk = file->Read(kReadChunk);
    if (!chunk) return Fail(chunk.error());
    // Only an empty chunk ends the file; a short one does not, so 10000 bytes may arrive as 8192,
    // 1808, then nothing.
    if (chunk->empty()) break;
    content += *chunk;
  }
  // Trimming waits for the whole text, since white space at a chunk border belongs to the content.
  return std::string(unicode::TrimSpace(content));
}

Result<std::map<std::string, std::string>> ReadFields(
    p9::Fid& f, std::string_view identifier,
    const std::vector<std::string>& fields) {
  std::map<std::string, std::string> values;
  for (const std::string& field : fields) {
    // Each field is a separate open and read, so a change in between can mix old and new values.
    auto v = ReadFile(f, fmt::format("n/{}/{}", identifier, field));
    if (!v) return Wrapf(v.error(), "failed to read {}", field);
    values[field] = std::move(*v);
  }
  return values;
}

}  // namespace tavelo::service
