// Generic netlink client: socket, request framing, reply loop, attributes.
#include "nl80211.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "nl80211_internal.h"
#include "util.h"

namespace corvane {

namespace {

// Carries out request and reply exchanges with the kernel's generic netlink over an NlTransport.
// nl80211_open opens the socket, has genl_family_id look up the family and stores the id in the
// NlSocket for later requests. Every exchange runs through nl80211_transact, which frames the
// message, sends it and picks out the replies that carry sock.seq. put_attr and attr_walk are the
// writing and reading sides of the attribute format, with numbers in host byte order.
constexpr size_t NL_HEADER_BYTES = 16;    // struct nlmsghdr
constexpr size_t GENL_HEADER_BYTES = 20;  // nlmsghdr + genlmsghdr
constexpr size_t RECV_BUFFER_BYTES = 65536;
constexpr uint16_t ATTR_TYPE_MASK = 0x3FFF;  // without NLA_F_NESTED / NLA_F_NET_BYTEORDER

// The framing below writes and reads at fixed offsets, so a differing header layout must stop the
// build.
static_assert(sizeof(nlmsghdr) == NL_HEADER_BYTES);
static_assert(sizeof(nlmsghdr) + GENL_HDRLEN == GENL_HEADER_BYTES);
static_assert(NLMSG_ERROR == 2 && NLMSG_DONE == 3 && GENL_ID_CTRL == 16);

// Copies instead of casting the pointer, which need not be aligned for the type. The caller checks
// that the bytes are there.
uint16_t get_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t get_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void put_bytes(uint8_t* dst, const void* src, size_t n) { std::memcpy(dst, src, n); }

// Rounds up to a multiple of 4: 5 becomes 8, while 8 stays 8.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// A kernel socket descriptor as a transport; closes it when dropped.
class FdTransport final : public NlTransport {
 public:
  // Takes over the descriptor. Copying is deleted because two owners would close it twice.
  explicit FdTransport(int fd) : fd_(fd) {}
  ~FdTransport() override { ::close(fd_); }
  FdTransport(const FdTransport&) = delete;
  FdTransport& operator=(const FdTransport&) = delete;

  int send(std::span<const uint8_t> message) override {
    return ::send(fd_, message.data(), message.size(), 0) < 0 ? errno : 0;
  }
  long recv(std::span<uint8_t> buffer) override {
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    return n < 0 ? -static_cast<long>(errno) : static_cast<long>(n);
  }
  int fd() const override { return fd_; }

 private:
  int fd_;
};

// The errno a kernel error code stands for; guards the one value whose
// negation does not fit.
int errno_of_code(int32_t code) { return code == INT32_MIN ? INT32_MIN : -code; }

}  // namespace

void put_attr(NlBytes& buf, uint16_t type, std::span<const uint8_t> payload) {
  // The length field is 16 bits wide; callers only ever pass small payloads.
  const uint16_t len = static_cast<uint16_t>(payload.size() + 4);
  // Kept as an offset, not a pointer, because resize may move the storage.
  const size_t at = buf.size();
  buf.resize(at + 4);
  put_bytes(buf.data() + at, &len, 2);
  put_bytes(buf.data() + at + 2, &type, 2);
  buf.insert(buf.end(), payload.begin(), payload.end());
  // The fill is not counted in the length field: a 5-byte payload has length 9 and takes up 12
  // bytes. It rounds the whole buffer, so attributes stay aligned as long as the buffer started
  // out aligned.
  buf.resize(align4(buf.size()), 0);
}

std::vector<NlAttr> attr_walk(std::span<const uint8_t> bytes) {
  std::vector<NlAttr> out;
  size_t off = 0;
  while (bytes.size() - off >= 4) {
    const size_t rest = bytes.size() - off;
    const size_t len = get_u16(bytes.data() + off);
    // A length under 4 cannot even cover its own header, and 0 would keep the loop in place
    // forever.
    if (len < 4 || len > rest) break;
    out.push_back({static_cast<uint16_t>(get_u16(bytes.data() + off + 2) & ATTR_TYPE_MASK),
                   bytes.subspan(off + 4, len - 4)});
    // The last attribute may come without its fill: with 9 bytes left and length 9, the step is 9,
    // not 12. This keeps off within the buffer, so the subtraction in the loop condition cannot
    // wrap.
    off += std::min(align4(len), rest);
  }
  return out;
}

std::expected<NlSocket, std::string> nl_socket_open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  NlSocket sock;
  sock.io = std::make_unique<FdTransport>(fd);  // closes fd on every path from here
  // Without a time-out, a reply that never comes would block recv in nl80211_transact for good.
  const timeval timeout{3, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return sock;
}

std::expected<std::vector<NlBytes>, std::string> nl80211_transact(
    NlSocket& sock, uint16_t type, uint16_t flags, uint8_t command,
    std::span<const uint8_t> attrs) {
  // Raised before any return, so late replies to a request that failed do not match the next one.
  sock.seq += 1;
  if (!sock.io) return std::unexpected(os_error_text(EBADF));
  // Checked before the cast below, as the header's length field has 32 bits.
  if (attrs.size() > UINT32_MAX - GENL_HEADER_BYTES) return std::unexpected(os_error_text(EMSGSIZE));

  NlBytes msg(GENL_HEADER_BYTES, 0);
  const uint32_t total = static_cast<uint32_t>(GENL_HEADER_BYTES + attrs.size());
  const uint32_t port = 0;
  put_bytes(msg.data() + 0, &total, 4);
  put_bytes(msg.data() + 4, &type, 2);
  put_bytes(msg.data() + 6, &flags, 2);
  put_bytes(msg.data() + 8, &sock.seq, 4);
  put_bytes(msg.data() + 12, &port, 4);
  msg[16] = command;
  msg[17] = 1;  // generic netlink version; bytes 18-19 stay reserved zero
  msg.insert(msg.end(), attrs.begin(), attrs.end());

  if (int err = sock.io->send(msg); err != 0) return std::unexpected(os_error_text(err));

  // NLM_F_REQUEST | NLM_F_DUMP is 0x301, which leaves 0x300 here; a plain NLM_F_REQUEST leaves 0.
  const bool dump = (flags & 0xFF00) != 0;
  std::vector<NlBytes> payloads;
  NlBytes buf(RECV_BUFFER_BYTES);
  for (;;) {
    std::fill(buf.begin(), buf.end(), uint8_t{0});
    const long got = sock.io->recv(buf);
    if (got < 0) {
      // The clamp keeps the negated value within int.
      return std::unexpected(os_error_text(got < -INT_MAX ? INT_MAX : static_cast<int>(-got)));
    }
    // Limits the walk to the buffer even if a transport reports a larger count.
    const size_t len = std::min(static_cast<size_t>(got), buf.size());
    size_t off = 0;
    // One datagram can hold several messages; a tail shorter than a header is ignored.
    while (len - off >= NL_HEADER_BYTES) {
      const uint8_t* m = buf.data() + off;
      const size_t rest = len - off;
      const size_t mlen = get_u32(m);
      if (mlen < NL_HEADER_BYTES || mlen > rest) {
        return std::unexpected(std::string("truncated netlink message"));
      }
      // Replies of an earlier, abandoned request may still be queued.
      if (get_u32(m + 8) == sock.seq) {
        const uint16_t mtype = get_u16(m + 4);
        if (mtype == NLMSG_ERROR) {
          if (rest >= GENL_HEADER_BYTES) {
            // The kernel sends a negated errno, so -2 is reported as ENOENT (2), and 0 means
            // success.
            const auto code = static_cast<int32_t>(get_u32(m + 16));
            if (code != 0) return std::unexpected(os_error_text(errno_of_code(code)));
          }
          return payloads;  // an acknowledgement ends the exchange
        }
        if (mtype == NLMSG_DONE) return payloads;
        // A message of exactly 20 bytes adds an empty payload; a shorter one adds nothing.
        if (mlen >= GENL_HEADER_BYTES) payloads.emplace_back(m + GENL_HEADER_BYTES, m + mlen);
      }
      off += std::min(align4(mlen), rest);
    }
    if (!dump) return payloads;
  }
}

std::expected<std::optional<uint16_t>, std::string> genl_family_id(NlSocket& sock,
                                                                   std::string_view name) {
  NlBytes attrs;
  NlBytes zname(name.begin(), name.end());
  // The kernel takes the name with its terminating zero, so "nl80211" travels as 8 bytes.
  zname.push_back(0);
  put_attr(attrs, CTRL_ATTR_FAMILY_NAME, zname);
  auto replies = nl80211_transact(sock, GENL_ID_CTRL, NLM_F_REQUEST, CTRL_CMD_GETFAMILY, attrs);
  if (!replies) return std::unexpected(std::move(replies.error()));
  for (const NlBytes& payload : *replies) {
    for (const NlAttr& a : attr_walk(payload)) {
      if (a.type != CTRL_ATTR_FAMILY_ID) continue;
      // An id attribute too short to read counts as no id, not as a failed exchange.
      if (a.payload.size() < 2) return std::optional<uint16_t>{};
      return std::optional<uint16_t>{get_u16(a.payload.data())};
    }
  }
  return std::optional<uint16_t>{};
}

std::expected<NlSocket, std::string> nl80211_open() {
  auto sock = nl_socket_open();
  if (!sock) return sock;
  auto id = genl_family_id(*sock, "nl80211");
  // A kernel without cfg80211 refuses the name with ENOENT rather than
  // answering without an id; both mean the family is missing.
  if (!id && id.error() != os_error_text(ENOENT)) return std::unexpected(std::move(id.error()));
  if (!id || !*id) return std::unexpected(std::string("nl80211 family not found (cfg80211 not loaded?)"));
  // dump_stations sends this id as the message type of its requests.
  sock->family = **id;
  return sock;
}

}  // namespace corvane
