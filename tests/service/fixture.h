// A note service of its own for each test: a fresh namespace directory
// (NAMESPACE points at it, so the client operations reach this service),
// the server posted there, and helpers that talk to it through the client
// operations, a raw 9P connection or raw bytes on a socket.
#ifndef TAVELO_TESTS_SERVICE_FIXTURE_H_
#define TAVELO_TESTS_SERVICE_FIXTURE_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "9p/conn.h"
#include "9p/fcall.h"
#include "note/metadata.h"
#include "service/client.h"
#include "service/server.h"
#include "support/files.h"
#include "support/service_files.h"

namespace tavelo::service::testing {

// A record; without a path it is a note whose file is not made yet, whose
// changes touch the record alone.
inline std::shared_ptr<note::Metadata> Note(std::string id, std::string title,
                                            std::vector<std::string> tags = {},
                                            std::string path = "") {
  auto n = std::make_shared<note::Metadata>();
  n->identifier = std::move(id);
  n->title = std::move(title);
  n->tags = std::move(tags);
  n->path = std::move(path);
  return n;
}

// A fresh directory, removed at the end of the scope.
class TempDir : public testfiles::ScopedTempDir {
 public:
  TempDir() : ScopedTempDir("fs-test") {}
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("NAMESPACE", ns_.path().c_str(), 1); }
  void TearDown() override { Stop(); }

  void Start(note::Results notes, Callbacks cb = {},
             std::string dir = "/notes") {
    srv_ = std::make_unique<Server>(std::move(notes), std::move(dir),
                                    std::move(cb));
    srv_->SetDiagnostics([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(diag_mu_);
      diag_ += line;
    });
    auto ok = srv_->Listen(ns_.path());
    ASSERT_TRUE(ok) << ok.error().message();
  }
  void Stop() { srv_.reset(); }

  std::string Diagnostics() {
    std::lock_guard<std::mutex> lock(diag_mu_);
    return diag_;
  }
  std::string SocketPath() const { return ns_.path() + "/tavelo"; }

  // Whole-file operations through the client package.
  Result<std::string> Read(const std::string& path) {
    return testfiles::ReadOver9P(path);
  }
  Result<> Write(const std::string& path, const std::string& data) {
    return testfiles::WriteOver9P(path, data);
  }

  // A raw connection after version and attach, for exact bytes and qids.
  struct Session {
    std::shared_ptr<p9::Conn> conn;
    p9::Fid root;

    // The exact content of path, read in requests of count bytes.
    Result<std::string> ReadExact(const std::string& path,
                                  uint32_t count = 8000) {
      auto f = root.WalkOpen(path, p9::OREAD);
      if (!f) return Fail(f.error());
      p9::ClunkGuard guard(*f);
      std::string out;
      for (;;) {
        auto chunk = f->Read(count);
        if (!chunk) return Fail(chunk.error());
        if (chunk->empty()) return out;
        out += *chunk;
      }
    }
    Result<p9::Fcall> Rpc(p9::Fcall t) { return conn->Rpc(std::move(t)); }
  };
  Session Connect() {
    auto c = p9::Conn::Dial(SocketPath());
    EXPECT_TRUE(c) << c.error().message();
    EXPECT_TRUE((*c)->Version());
    auto root = (*c)->Attach("tavelo", "");
    EXPECT_TRUE(root) << root.error().message();
    return Session{*c, std::move(*root)};
  }

  // A plain connected socket for hand-made bytes; -1 on failure.
  int RawConnect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = SocketPath();
    std::memcpy(addr.sun_path, p.data(), p.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  TempDir ns_;
  // A notes directory on disk, for tests whose notes get files ("new").
  TempDir doc_;
  std::unique_ptr<Server> srv_;
  std::mutex diag_mu_;
  std::string diag_;
};

// The index line of a note as the listing shows it.
inline std::string Line(const std::string& id, const std::string& title,
                        const std::string& tags = "") {
  return id + " | " + title + " | " + tags + "\n";
}

}  // namespace tavelo::service::testing

#endif  // TAVELO_TESTS_SERVICE_FIXTURE_H_
