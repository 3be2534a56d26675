// Dispatch of one request to its handler, and the handlers that touch only
// the connection: version, attach and clunk.

#include <algorithm>
#include <mutex>

#include "p9/server/server.h"

namespace tavelo::fs {

p9::Fcall server::handle(connState& cs, const p9::Fcall& fc) {
  switch (fc.type) {
    case p9::Tversion:
      return version(fc);
    case p9::Tauth:
      return errorFcall(fc, "tavelo: authentication not required");
    case p9::Tattach:
      return attach(cs, fc);
    case p9::Twalk:
      return walk(cs, fc);
    case p9::Topen:
      return open(cs, fc);
    case p9::Tread:
      return read(cs, fc);
    case p9::Twrite:
      return write(cs, fc);
    case p9::Tclunk:
      return clunk(cs, fc);
    case p9::Tstat:
      return stat(cs, fc);
    default:
      return errorFcall(fc, "operation not supported");
  }
}

p9::Fcall server::version(const p9::Fcall& fc) {
  // Below this size some fixed replies (a walk of sixteen names, a stat
  // record) could not be sent at all; the connection keeps its size.
  constexpr uint32_t kMinMsize = 256;
  if (fc.msize < kMinMsize) {
    return errorFcall(fc, "version: message size too small");
  }
  p9::Fcall r;
  r.type = p9::Rversion;
  r.tag = fc.tag;
  r.msize = std::min(fc.msize, kMaxMsize);
  r.version = "9P2000";
  return r;
}

p9::Fcall server::attach(connState& cs, const p9::Fcall& fc) {
  std::unique_lock lock(cs.mu);
  fid f;
  f.qid = p9::Qid{p9::QTDIR, 0, 0};
  f.path = "/";
  cs.fids[fc.fid] = f;
  p9::Fcall r;
  r.type = p9::Rattach;
  r.tag = fc.tag;
  r.qid = f.qid;
  return r;
}

p9::Fcall server::clunk(connState& cs, const p9::Fcall& fc) {
  std::unique_lock lock(cs.mu);
  cs.fids.erase(fc.fid);
  p9::Fcall r;
  r.type = p9::Rclunk;
  r.tag = fc.tag;
  return r;
}

}  // namespace tavelo::fs
