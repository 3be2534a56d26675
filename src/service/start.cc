// The one service of the process and the entry points that reach it.

#include <atomic>
#include <mutex>

#include "9p/namespace.h"
#include "service/server.h"

namespace tavelo::service {
namespace {

// Set once by StartServer and never cleared: the service runs until the
// process ends.
std::atomic<Server*> srv{nullptr};
std::mutex start_mu;

}  // namespace

Result<> StartServer(note::Results initial_data, std::string tavelo_dir,
                     Callbacks callbacks) {
  Server* s;
  {
    std::lock_guard<std::mutex> lock(start_mu);
    if (srv.load() != nullptr) return Fail("server already running");
    s = new Server(std::move(initial_data), std::move(tavelo_dir),
                   std::move(callbacks));
    srv.store(s);
  }
  std::string ns = p9::Namespace();
  if (ns.empty()) return Fail("failed to get namespace");
  return s->Listen(ns);
}

Server* Running() { return srv.load(); }

std::string GetTaveloDir() {
  Server* s = srv.load();
  return s == nullptr ? std::string() : s->GetTaveloDir();
}

Result<> RegisterFile(const std::string& path) {
  Server* s = srv.load();
  if (s == nullptr) return Fail("server not running");
  return s->RegisterFile(path);
}

Result<> AdoptSavedFile(const std::string& identifier,
                        const std::string& path) {
  Server* s = srv.load();
  if (s == nullptr) return Fail("server not running");
  return s->AdoptSavedFile(identifier, path);
}

Result<ReconcileReport> Reconcile(
    std::function<bool(const std::string& path)> being_written) {
  Server* s = srv.load();
  if (s == nullptr) return Fail("server not running");
  return s->Reconcile(being_written);
}

}  // namespace tavelo::service
