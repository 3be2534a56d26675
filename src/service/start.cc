// The one service of the process and the entry points that reach it.

#include <atomic>
#include <mutex>

#include "9p/namespace.h"
#include "service/server.h"

namespace tavelo::fs {
namespace {

// Set once by StartServer and never cleared: the service runs until the
// process ends.
std::atomic<server*> srv{nullptr};
std::mutex startMu;

}  // namespace

Result<> StartServer(metadata::Results initialData, std::string taveloDir,
                     Callbacks callbacks) {
  server* s;
  {
    std::lock_guard<std::mutex> lock(startMu);
    if (srv.load() != nullptr) return Fail("server already running");
    s = new server(std::move(initialData), std::move(taveloDir),
                   std::move(callbacks));
    srv.store(s);
  }
  std::string ns = p9::Namespace();
  if (ns.empty()) return Fail("failed to get namespace");
  return s->Listen(ns);
}

server* Running() { return srv.load(); }

std::string GetTaveloDir() {
  server* s = srv.load();
  return s == nullptr ? std::string() : s->GetTaveloDir();
}

Result<> RegisterFile(const std::string& path) {
  server* s = srv.load();
  if (s == nullptr) return Fail("server not running");
  return s->RegisterFile(path);
}

Result<ReconcileReport> Reconcile(
    std::function<bool(const std::string& path)> being_written) {
  server* s = srv.load();
  if (s == nullptr) return Fail("server not running");
  return s->Reconcile(being_written);
}

}  // namespace tavelo::fs
