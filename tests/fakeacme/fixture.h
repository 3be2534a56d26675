// A running FakeAcme in a fresh namespace directory and one 9P client
// connection to it, with helpers for the file operations the tests make.
#ifndef TAVELO_TESTS_FAKEACME_FIXTURE_H_
#define TAVELO_TESTS_FAKEACME_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "9p/conn.h"
#include "9p/namespace.h"
#include "support/acme/fake_acme.h"
#include "support/files.h"

namespace tavelo::testing {

class AcmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(acme_.Start(dir_).has_value());
    root_ = Connect();
  }

  void TearDown() override { acme_.Stop(); }

  p9::Fid Connect() {
    auto conn = p9::Conn::Dial(dir_ + "/acme");
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE((*conn)->Version().has_value());
    auto root = (*conn)->Attach(p9::UserName(), "");
    EXPECT_TRUE(root.has_value());
    return std::move(*root);
  }

  p9::Fid OpenFile(std::string_view path, uint8_t mode = p9::ORDWR,
                   p9::Fid* from = nullptr) {
    auto f = (from ? from : &root_)->WalkOpen(path, mode);
    EXPECT_TRUE(f.has_value())
        << path << ": " << (f ? "" : f.error().message());
    return f ? std::move(*f) : p9::Fid();
  }

  // Reads from offset 0 to the end.
  static std::string ReadAll(p9::Fid& f) {
    std::string out;
    f.set_offset(0);
    for (;;) {
      auto r = f.Read(8192);
      EXPECT_TRUE(r.has_value()) << r.error().message();
      if (!r || r->empty()) return out;
      out += *r;
    }
  }

  static void Write(p9::Fid& f, std::string_view data) {
    auto r = f.Write(data);
    EXPECT_TRUE(r.has_value()) << data << ": " << r.error().message();
  }

  static std::string WriteError(p9::Fid& f, std::string_view data) {
    auto r = f.Write(data);
    return r ? "no error" : r.error().message();
  }

  // A new window through new/ctl; returns its id, ctl stays in *ctl.
  int NewWindow(p9::Fid* ctl, std::string_view name = "") {
    *ctl = OpenFile("new/ctl");
    auto text = ctl->Read(8192);
    EXPECT_TRUE(text.has_value());
    int id = std::stoi(text.value_or("0"));
    if (!name.empty()) Write(*ctl, "name " + std::string(name) + "\n");
    return id;
  }

  std::string WinPath(int id, std::string_view file) {
    return std::to_string(id) + "/" + std::string(file);
  }

  // The events queued after an action, read with one read of event (they
  // are queued before the action returns, so nothing blocks).
  std::string ReadEvents(p9::Fid& event, int win) {
    auto queued = acme_.QueuedEvents(win);
    EXPECT_TRUE(queued.has_value() && !queued->empty()) << "no events queued";
    if (!queued || queued->empty()) return "";
    auto r = event.Read(8192);
    EXPECT_TRUE(r.has_value());
    return r.value_or("");
  }

  // The namespace directory, removed after the test.
  testfiles::ScopedTempDir tmp_{"fakeacme"};
  const std::string dir_ = tmp_.path();
  FakeAcme acme_;
  p9::Fid root_;
};

}  // namespace tavelo::testing

#endif  // TAVELO_TESTS_FAKEACME_FIXTURE_H_
