// The 9P2000 messages: one Fcall record for every T- and R-message, qids
// and stat records laid out as the protocol defines them, and reading or
// writing one whole message on a stream. The decoder checks every size,
// count and string length against the bytes present and against a size
// limit, so malformed input is an error, never an overread or a huge
// allocation.
#ifndef TAVELO_9P_FCALL_H_
#define TAVELO_9P_FCALL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavelo::p9 {

enum MsgType : uint8_t {
  Tversion = 100,
  Rversion,
  Tauth,
  Rauth,
  Tattach,
  Rattach,
  Terror,
  Rerror,
  Tflush,
  Rflush,
  Twalk,
  Rwalk,
  Topen,
  Ropen,
  Tcreate,
  Rcreate,
  Tread,
  Rread,
  Twrite,
  Rwrite,
  Tclunk,
  Rclunk,
  Tremove,
  Rremove,
  Tstat,
  Rstat,
  Twstat,
  Rwstat,
};

inline constexpr uint16_t NOTAG = 0xFFFF;
inline constexpr uint32_t NOFID = 0xFFFFFFFF;
inline constexpr size_t MAXWELEM = 16;
inline constexpr uint32_t IOHDRSZ = 24;

inline constexpr uint8_t OREAD = 0, OWRITE = 1, ORDWR = 2, OEXEC = 3;
inline constexpr uint8_t OTRUNC = 0x10, ORCLOSE = 0x40;
inline constexpr uint8_t QTDIR = 0x80, QTFILE = 0;
inline constexpr uint32_t DMDIR = 0x80000000;

struct Qid {
  uint8_t type = 0;
  uint32_t version = 0;
  uint64_t path = 0;
  bool operator==(const Qid&) const = default;
};

// A directory entry (stat record).
struct Dir {
  uint16_t type = 0;
  uint32_t dev = 0;
  Qid qid;
  uint32_t mode = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
  uint64_t length = 0;
  std::string name, uid, gid, muid;
  bool operator==(const Dir&) const = default;
};

// One message. Only the fields of its type are meaningful.
struct Fcall {
  uint8_t type = 0;
  uint16_t tag = 0;
  uint32_t fid = 0;
  uint32_t afid = 0;               // Tauth, Tattach
  uint32_t newfid = 0;             // Twalk
  uint32_t msize = 0;              // Tversion, Rversion
  std::string version;             // Tversion, Rversion
  std::string uname;               // Tauth, Tattach
  std::string aname;               // Tauth, Tattach
  std::string ename;               // Rerror
  uint16_t oldtag = 0;             // Tflush
  std::vector<std::string> wname;  // Twalk
  std::vector<Qid> wqid;           // Rwalk
  Qid qid;                         // Rauth, Rattach, Ropen, Rcreate
  uint32_t iounit = 0;             // Ropen, Rcreate
  uint8_t mode = 0;                // Topen, Tcreate
  uint32_t perm = 0;               // Tcreate
  std::string name;                // Tcreate
  uint64_t offset = 0;             // Tread, Twrite
  uint32_t count = 0;  // Tread, Rwrite (Rread and Twrite: data.size())
  std::string data;    // Rread, Twrite
  std::string stat;    // Rstat, Twstat: one encoded stat record
  bool operator==(const Fcall&) const = default;
};

// The whole message, size field included.
std::string Encode(const Fcall& f);

// Decodes one whole message (size field included). Fails on any
// inconsistency: a size that disagrees with the bytes, a count or string
// running past the end, more than 16 walk names or qids, an unknown type,
// or bytes left over.
Result<Fcall> Decode(std::string_view msg);

// One encoded stat record (its own 2-byte size first).
std::string EncodeDir(const Dir& d);
// Decodes one stat record and sets *used to the bytes it took.
Result<Dir> DecodeDir(std::string_view b, size_t* used = nullptr);

// Reads one message from fd. A stream that ends cleanly before the first
// byte is Error::EndOfFile(); a stream that ends mid-message, or a size
// field above max_size, is an error (the oversized message is not read).
Result<Fcall> ReadFcall(int fd, uint32_t max_size);

// Reads messages from one stream through a buffer, so that a message that
// arrives whole costs one read system call. Bytes of a following message
// stay buffered for the next call; use one FcallReader per stream and no
// other reads on that stream. Errors are those of ReadFcall.
class FcallReader {
 public:
  FcallReader(int fd, uint32_t max_size);

  Result<Fcall> Next();

  // Raises or lowers the size limit for later messages (after Tversion).
  void set_max_size(uint32_t max_size) { max_size_ = max_size; }

 private:
  static constexpr size_t kInitialBuffer = 8192;

  int fd_;
  uint32_t max_size_;
  std::vector<char> buf_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // end of the bytes read
};

// Writes f as one message to fd (a socket peer that is gone is an error,
// not SIGPIPE).
Result<> WriteFcall(int fd, const Fcall& f);

// Short name of a message type for diagnostics ("Twalk").
std::string_view TypeName(uint8_t type);

}  // namespace tavelo::p9

#endif  // TAVELO_9P_FCALL_H_
