// Dispatch of one request to its handler, and the handlers that touch only
// the connection: version, flush, attach and clunk.

#include <algorithm>
#include <mutex>

#include "service/server.h"

namespace tavelo::service {

p9::Fcall Server::Handle(ConnState& cs, const p9::Fcall& fc) {
  switch (fc.type) {
    case p9::Tversion: {
      p9::Fcall r = Version(fc);
      if (r.type == p9::Rversion) {
        // A version starts the session afresh: every fid is clunked.
        std::unique_lock lock(cs.mu);
        cs.fids.clear();
      }
      return r;
    }
    case p9::Tflush: {
      // Requests are answered one after another, so the one to flush has
      // been answered already; the flush only has to be acknowledged.
      p9::Fcall r;
      r.type = p9::Rflush;
      r.tag = fc.tag;
      return r;
    }
    case p9::Tauth:
      return ErrorFcall(fc, "tavelo: authentication not required");
    case p9::Tattach:
      return Attach(cs, fc);
    case p9::Twalk:
      return Walk(cs, fc);
    case p9::Topen:
      return Open(cs, fc);
    case p9::Tread:
      return Read(cs, fc);
    case p9::Twrite:
      return Write(cs, fc);
    case p9::Tclunk:
      return Clunk(cs, fc);
    case p9::Tstat:
      return Stat(cs, fc);
    case p9::Twstat:
      return Wstat(cs, fc);
    default:
      return ErrorFcall(fc, "operation not supported");
  }
}

p9::Fcall Server::Version(const p9::Fcall& fc) {
  if (fc.msize < kMinMsize) {
    return ErrorFcall(fc, fmt::format("msize {} is too small (at least {})",
                                      fc.msize, kMinMsize));
  }
  p9::Fcall r;
  r.type = p9::Rversion;
  r.tag = fc.tag;
  r.msize = std::min(fc.msize, kMaxMsize);
  r.version = "9P2000";
  return r;
}

p9::Fcall Server::Attach(ConnState& cs, const p9::Fcall& fc) {
  std::unique_lock lock(cs.mu);
  FidState f;
  f.qid = p9::Qid{p9::QTDIR, 0, 0};
  f.path = "/";
  cs.fids[fc.fid] = f;
  p9::Fcall r;
  r.type = p9::Rattach;
  r.tag = fc.tag;
  r.qid = f.qid;
  return r;
}

p9::Fcall Server::Clunk(ConnState& cs, const p9::Fcall& fc) {
  std::unique_lock lock(cs.mu);
  cs.fids.erase(fc.fid);
  p9::Fcall r;
  r.type = p9::Rclunk;
  r.tag = fc.tag;
  return r;
}

}  // namespace tavelo::service
