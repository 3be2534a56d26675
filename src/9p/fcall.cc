/*
 * Converts 9P messages and stat records between structs and their little-endian wire form, and
 * moves whole messages over a stream. Encoder appends fields to a string whose size prefix is
 * filled in last. Decoder takes fields from a view and remembers a shortfall, so Decode and
 * DecodeDir can read field after field and test for it once at the end. ReadFcall keeps nothing
 * between calls, while FcallReader holds surplus bytes for its next call; both check the size
 * field before making room for the body and finish in Decode.
 */
#include "9p/fcall.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/file.h"

namespace tavelo::p9 {

namespace {

// Appends little-endian integers, strings and qids to a message.
class Encoder {
 public:
  explicit Encoder(std::string* out) : out_(out) {}

  void U8(uint8_t v) { out_->push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Le(v, 2); }
  void U32(uint32_t v) { Le(v, 4); }
  void U64(uint64_t v) { Le(v, 8); }

  // A string longer than a 2-byte length can say is cut at 65535 bytes, so
  // the length written always matches the bytes that follow.
  void Str(std::string_view s) {
    if (s.size() > 0xFFFF) s = s.substr(0, 0xFFFF);
    U16(static_cast<uint16_t>(s.size()));
    out_->append(s);
  }

  void Q(const Qid& q) {
    U8(q.type);
    U32(q.version);
    U64(q.path);
  }

  void Bytes(std::string_view b) { out_->append(b); }

 private:
  // Emits the low byte first: 0x0102 with n = 2 becomes the bytes 02 01.
  void Le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      out_->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
  }

  // Borrowed, not owned: the string has to outlive the Encoder.
  std::string* out_;
};

// Reads little-endian fields from a buffer. Every read checks the bytes
// left; the first failure sticks and later reads return zero values.
class Decoder {
 public:
  explicit Decoder(std::string_view b) : b_(b) {}

  bool ok() const { return ok_; }
  size_t left() const { return b_.size() - pos_; }

  uint8_t U8() { return static_cast<uint8_t>(Le(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Le(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Le(4)); }
  uint64_t U64() { return Le(8); }

  std::string Str() {
    uint16_t n = U16();
    return std::string(Take(n));
  }

  // All reads go through here, which makes this the one bounds check. Comparing n with left()
  // avoids the overflow that pos_ + n could have. The returned view points into the caller's
  // buffer.
  std::string_view Take(size_t n) {
    if (!ok_ || n > left()) {
      ok_ = false;
      return {};
    }
    std::string_view v = b_.substr(pos_, n);
    pos_ += n;
    return v;
  }

  Qid Q() {
    Qid q;
    q.type = U8();
    q.version = U32();
    q.path = U64();
    return q;
  }

 private:
  uint64_t Le(size_t n) {
    std::string_view v = Take(n);
    // A short result means that Take failed. Returning 0 here keeps the loop from indexing an
    // empty view.
    if (v.size() != n) return 0;
    uint64_t r = 0;
    for (size_t i = 0; i < n; ++i) {
      // The cast to unsigned char keeps a byte such as 0x80 from being sign-extended over the
      // higher bytes.
      r |= static_cast<uint64_t>(static_cast<unsigned char>(v[i])) << (8 * i);
    }
    return r;
  }

  std::string_view b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Overwrites the four placeholder bytes at the front, so msg must already hold them. The size
// counts itself: a Tclunk is 4 + 1 + 2 + 4 = 11 bytes and starts with 0B 00 00 00.
void PutSize32(std::string* msg) {
  uint32_t n = static_cast<uint32_t>(msg->size());
  for (int i = 0; i < 4; ++i)
    (*msg)[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
}

uint32_t GetU32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
         static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

constexpr uint32_t kMinMessage = 7;  // size[4] type[1] tag[2]

// The lower bound also protects the callers' arithmetic: ReadFcall computes size - 4, which would
// wrap around for a size below 4.
Result<> CheckSize(uint32_t size, uint32_t max_size) {
  if (size < kMinMessage) return Fail("message size {} too small", size);
  if (size > max_size) {
    return Fail("message size {} exceeds limit {}", size, max_size);
  }
  return {};
}

// Reads exactly n bytes. *got is set to the bytes read before a failure or
// the end of the stream.
Result<> ReadFull(int fd, char* buf, size_t n, size_t* got) {
  // The end of the stream is not an error here; callers compare *got with n to tell a complete
  // read from a short one.
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, buf + done, n - done);
    if (r < 0) {
      // A signal that interrupts the read loses no data, so the same read is simply repeated.
      if (errno == EINTR) continue;
      *got = done;
      return Fail(Error::Sys(errno, "read"));
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  *got = done;
  return {};
}

}  // namespace

std::string EncodeDir(const Dir& d) {
  // Two bytes are reserved for the record's own size, which is known only after the strings have
  // been added.
  std::string out(2, '\0');
  Encoder e(&out);
  e.U16(d.type);
  e.U32(d.dev);
  e.Q(d.qid);
  e.U32(d.mode);
  e.U32(d.atime);
  e.U32(d.mtime);
  e.U64(d.length);
  e.Str(d.name);
  e.Str(d.uid);
  e.Str(d.gid);
  e.Str(d.muid);
  // The size leaves out its own two bytes. With four empty strings the fields take 39 bytes and
  // the string lengths 8, so n is 47 and the record is 49 bytes long.
  uint16_t n = static_cast<uint16_t>(out.size() - 2);
  out[0] = static_cast<char>(n & 0xFF);
  out[1] = static_cast<char>(n >> 8);
  return out;
}

Result<Dir> DecodeDir(std::string_view b, size_t* used) {
  Decoder outer(b);
  uint16_t size = outer.U16();
  // The fields are decoded from a view of just this record, so a bad string length inside it
  // cannot reach into bytes that follow.
  std::string_view body = outer.Take(size);
  if (!outer.ok()) return Fail("stat record runs past end of buffer");
  Decoder d(body);
  Dir dir;
  dir.type = d.U16();
  dir.dev = d.U32();
  dir.qid = d.Q();
  dir.mode = d.U32();
  dir.atime = d.U32();
  dir.mtime = d.U32();
  dir.length = d.U64();
  dir.name = d.Str();
  dir.uid = d.Str();
  dir.gid = d.Str();
  dir.muid = d.Str();
  if (!d.ok()) return Fail("malformed stat record");
  // Only bytes inside the record count as trailing. Data after it in b is accepted, and *used
  // tells a caller where the next record would start.
  if (d.left() != 0) {
    return Fail("{} trailing bytes in stat record", d.left());
  }
  if (used != nullptr) *used = 2 + static_cast<size_t>(size);
  return dir;
}

std::string Encode(const Fcall& f) {
  // Room for the size field, which PutSize32 fills in once the length is known.
  std::string out(4, '\0');
  Encoder e(&out);
  e.U8(f.type);
  e.U16(f.tag);
  switch (f.type) {
    case Tversion:
    case Rversion:
      e.U32(f.msize);
      e.Str(f.version);
      break;
    case Tauth:
      e.U32(f.afid);
      e.Str(f.uname);
      e.Str(f.aname);
      break;
    case Rauth:
    case Rattach:
      e.Q(f.qid);
      break;
    case Tattach:
      e.U32(f.fid);
      e.U32(f.afid);
      e.Str(f.uname);
      e.Str(f.aname);
      break;
    case Rerror:
      e.Str(f.ename);
      break;
    case Tflush:
      e.U16(f.oldtag);
      break;
    case Twalk:
      e.U32(f.fid);
      e.U32(f.newfid);
      e.U16(static_cast<uint16_t>(f.wname.size()));
      for (const auto& w : f.wname) e.Str(w);
      break;
    case Rwalk:
      e.U16(static_cast<uint16_t>(f.wqid.size()));
      for (const auto& q : f.wqid) e.Q(q);
      break;
    case Topen:
      e.U32(f.fid);
      e.U8(f.mode);
      break;
    case Ropen:
    case Rcreate:
      e.Q(f.qid);
      e.U32(f.iounit);
      break;
    case Tcreate:
      e.U32(f.fid);
      e.Str(f.name);
      e.U32(f.perm);
      e.U8(f.mode);
      break;
    case Tread:
      e.U32(f.fid);
      e.U64(f.offset);
      e.U32(f.count);
      break;
    case Rread:
      // The count on the wire comes from the data itself; f.count is not consulted for Rread or
      // Twrite.
      e.U32(static_cast<uint32_t>(f.data.size()));
      e.Bytes(f.data);
      break;
    case Twrite:
      e.U32(f.fid);
      e.U64(f.offset);
      e.U32(static_cast<uint32_t>(f.data.size()));
      e.Bytes(f.data);
      break;
    case Rwrite:
      e.U32(f.count);
      break;
    case Tclunk:
    case Tremove:
    case Tstat:
      e.U32(f.fid);
      break;
    case Rstat:
      e.U16(static_cast<uint16_t>(f.stat.size()));
      e.Bytes(f.stat);
      break;
    case Twstat:
      e.U32(f.fid);
      e.U16(static_cast<uint16_t>(f.stat.size()));
      e.Bytes(f.stat);
      break;
    default:  // Terror, Rflush, Rclunk, Rremove, Rwstat: no fields
      break;
  }
  PutSize32(&out);
  return out;
}

Result<Fcall> Decode(std::string_view msg) {
  // Seven bytes cover size, type and tag, so the three header reads below cannot fail.
  if (msg.size() < kMinMessage) {
    return Fail("message of {} bytes too short", msg.size());
  }
  Decoder d(msg);
  uint32_t size = d.U32();
  // The buffer has to hold exactly one message; a second one behind it is refused just like a
  // cut-off one.
  if (size != msg.size()) {
    return Fail("message size {} does not match {} bytes", size, msg.size());
  }
  Fcall f;
  f.type = d.U8();
  f.tag = d.U16();
  switch (f.type) {
    case Tversion:
    case Rversion:
      f.msize = d.U32();
      f.version = d.Str();
      break;
    case Tauth:
      f.afid = d.U32();
      f.uname = d.Str();
      f.aname = d.Str();
      break;
    case Rauth:
    case Rattach:
      f.qid = d.Q();
      break;
    case Tattach:
      f.fid = d.U32();
      f.afid = d.U32();
      f.uname = d.Str();
      f.aname = d.Str();
      break;
    case Terror:  // no fields; the server answers it with an error
    case Rflush:
    case Rclunk:
    case Rremove:
    case Rwstat:
      break;
    case Rerror:
      f.ename = d.Str();
      break;
    case Tflush:
      f.oldtag = d.U16();
      break;
    case Twalk: {
      f.fid = d.U32();
      f.newfid = d.U32();
      uint16_t n = d.U16();
      if (n > MAXWELEM) return Fail("too many names in Twalk: {}", n);
      // Testing d.ok() stops the loop at the first name that does not fit, instead of adding empty
      // names up to n.
      for (uint16_t i = 0; i < n && d.ok(); ++i) f.wname.push_back(d.Str());
      break;
    }
    case Rwalk: {
      uint16_t n = d.U16();
      if (n > MAXWELEM) return Fail("too many qids in Rwalk: {}", n);
      for (uint16_t i = 0; i < n && d.ok(); ++i) f.wqid.push_back(d.Q());
      break;
    }
    case Topen:
      f.fid = d.U32();
      f.mode = d.U8();
      break;
    case Ropen:
    case Rcreate:
      f.qid = d.Q();
      f.iounit = d.U32();
      break;
    case Tcreate:
      f.fid = d.U32();
      f.name = d.Str();
      f.perm = d.U32();
      f.mode = d.U8();
      break;
    case Tread:
      f.fid = d.U32();
      f.offset = d.U64();
      f.count = d.U32();
      break;
    case Rread: {
      uint32_t n = d.U32();
      // Take compares n with the bytes present before anything is copied, so a huge count yields
      // an empty view and a failed decoder, not a huge allocation.
      f.data = std::string(d.Take(n));
      break;
    }
    case Twrite: {
      f.fid = d.U32();
      f.offset = d.U64();
      uint32_t n = d.U32();
      f.data = std::string(d.Take(n));
      break;
    }
    case Rwrite:
      f.count = d.U32();
      break;
    case Tclunk:
    case Tremove:
    case Tstat:
      f.fid = d.U32();
      break;
    case Rstat: {
      uint16_t n = d.U16();
      f.stat = std::string(d.Take(n));
      break;
    }
    case Twstat: {
      f.fid = d.U32();
      uint16_t n = d.U16();
      f.stat = std::string(d.Take(n));
      break;
    }
    default:
      return Fail("unknown message type {}", f.type);
  }
  // One test after the switch is enough because a Decoder failure sticks. Fields filled with zero
  // values after a shortfall never reach the caller.
  if (!d.ok())
    return Fail("malformed {}: runs past end of message", TypeName(f.type));
  if (d.left() != 0) {
    return Fail("malformed {}: {} trailing bytes", TypeName(f.type), d.left());
  }
  return f;
}

Result<Fcall> ReadFcall(int fd, uint32_t max_size) {
  char head[4];
  size_t got = 0;
  if (auto r = ReadFull(fd, head, sizeof head, &got); !r)
    return Fail(r.error());
  // No byte at all is a clean end between messages; one to three bytes mean that the stream broke
  // off inside the size field.
  if (got == 0) return Fail(Error::EndOfFile());
  if (got < sizeof head) return Fail("unexpected EOF");
  uint32_t size = GetU32(head);
  // Has to come before the allocation, since size is whatever the peer sent.
  if (auto r = CheckSize(size, max_size); !r) return Fail(r.error());
  std::string msg(size, '\0');
  // Decode expects the size field in front, so the four bytes already read are put back there.
  std::memcpy(msg.data(), head, sizeof head);
  if (auto r = ReadFull(fd, msg.data() + 4, size - 4, &got); !r) {
    return Fail(r.error());
  }
  if (got < size - 4) return Fail("unexpected EOF");
  return Decode(msg);
}

// Takes no lock of its own; threads that share a stream have to take turns, as Conn::Rpc does with
// write_mu_.
Result<> WriteFcall(int fd, const Fcall& f) {
  return file::WriteAll(fd, Encode(f), {}, file::Sink::kSocket);
}

// The buffer starts empty and gets its first storage in Next.
FcallReader::FcallReader(int fd, uint32_t max_size)
    : fd_(fd), max_size_(max_size) {}

Result<Fcall> FcallReader::Next() {
  // Fill until the buffer holds the size field, then the whole message.
  // Each read takes whatever the stream has, so a reply that arrives in one
  // piece costs one system call and a following message stays buffered.
  size_t need = 4;
  // Until the size is known, need is just the 4 bytes of the size field; afterwards it is the
  // length of the whole message.
  bool sized = false;
  for (;;) {
    size_t have = end_ - start_;
    if (!sized && have >= 4) {
      uint32_t size = GetU32(buf_.data() + start_);
      // A refused size stays in the buffer unskipped, so the next call meets it again under the
      // same limit.
      if (auto r = CheckSize(size, max_size_); !r) return Fail(r.error());
      need = size;
      sized = true;
    }
    if (sized && have >= need) break;
    // With 8192 bytes of buffer, start_ at 8000 and a 300-byte message, 8300 does not fit, so the
    // 192 bytes present move to the front. The read below therefore has room; a read of length
    // zero would return 0 and pass for the end of the stream.
    if (start_ + need > buf_.size() || end_ == buf_.size()) {
      // Move the partial message to the front, growing only to what the
      // message needs (never past the checked limit).
      if (have > 0) std::memmove(buf_.data(), buf_.data() + start_, have);
      start_ = 0;
      end_ = have;
      size_t want = std::max(need, kInitialBuffer);
      if (buf_.size() < want) buf_.resize(want);
    }
    ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(errno, "read"));
    }
    if (r == 0) {
      // have was taken before this read and the move does not change it, so zero means that the
      // stream ended exactly between two messages.
      if (have == 0) return Fail(Error::EndOfFile());
      return Fail("unexpected EOF");
    }
    end_ += static_cast<size_t>(r);
  }
  // The view is valid only until the buffer changes; Decode copies strings and data into the
  // Fcall, so the result does not depend on it.
  std::string_view msg(buf_.data() + start_, need);
  // The message is consumed before it is decoded, so a malformed one is not seen again by a later
  // call.
  start_ += need;
  // Once everything is consumed, both positions go back to 0, which gives the next read the whole
  // buffer without moving any bytes.
  if (start_ == end_) start_ = end_ = 0;
  return Decode(msg);
}

std::string_view TypeName(uint8_t type) {
  static constexpr std::string_view kNames[] = {
      "Tversion", "Rversion", "Tauth",   "Rauth",   "Tattach", "Rattach",
      "Terror",   "Rerror",   "Tflush",  "Rflush",  "Twalk",   "Rwalk",
      "Topen",    "Ropen",    "Tcreate", "Rcreate", "Tread",   "Rread",
      "Twrite",   "Rwrite",   "Tclunk",  "Rclunk",  "Tremove", "Rremove",
      "Tstat",    "Rstat",    "Twstat",  "Rwstat",
  };
  // The range test has to precede the lookup, as type may be any byte. The table follows the order
  // of MsgType: Twalk is 110, so its name is at index 10.
  if (type < Tversion || type > Rwstat) return "unknown";
  return kNames[type - Tversion];
}

}  // namespace tavelo::p9
