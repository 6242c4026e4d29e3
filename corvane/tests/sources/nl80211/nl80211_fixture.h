// Test-side netlink encoder and a canned transport. The encoder is written
// independently of the client's own put_attr so fixtures do not share its
// mistakes; lengths can be forged to build malformed input.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "nl80211.h"
#include "nl80211_internal.h"

namespace corvane::nltest {

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes le(T v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
inline Bytes u8(uint8_t v) { return {v}; }
inline Bytes u16(uint16_t v) { return le(v); }
inline Bytes u32(uint32_t v) { return le(v); }
inline Bytes u64(uint64_t v) { return le(v); }
inline Bytes s8(int8_t v) { return {static_cast<uint8_t>(v)}; }
inline Bytes str0(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline void pad4(Bytes& b) {
  while (b.size() % 4) b.push_back(0);
}

// One attribute with its true length, padded to 4 bytes.
inline Bytes attr(uint16_t type, const Bytes& payload) {
  Bytes b = cat({u16(static_cast<uint16_t>(payload.size() + 4)), u16(type), payload});
  pad4(b);
  return b;
}
inline Bytes nest(uint16_t type, std::initializer_list<Bytes> children) {
  return attr(type, cat(children));
}
// An attribute header claiming `len` whatever follows.
inline Bytes forged_attr(uint16_t len, uint16_t type, const Bytes& payload) {
  return cat({u16(len), u16(type), payload});
}

// One netlink message: nlmsghdr + genlmsghdr + payload, padded to 4 bytes.
inline Bytes msg(uint16_t type, uint32_t seq, const Bytes& payload, uint8_t cmd = 0,
                 uint16_t flags = 0) {
  Bytes b = cat({u32(static_cast<uint32_t>(20 + payload.size())), u16(type), u16(flags),
                 u32(seq), u32(0), u8(cmd), u8(1), u16(0), payload});
  pad4(b);
  return b;
}
// NLMSG_ERROR: the code and the echoed request header.
inline Bytes error_msg(uint32_t seq, int32_t code) {
  return cat({u32(36), u16(2), u16(0), u32(seq), u32(0), le(code),
              u32(20), u16(0), u16(0), u32(seq), u32(0)});
}
inline Bytes done_msg(uint32_t seq) {
  return cat({u32(20), u16(3), u16(2), u32(seq), u32(0), u32(0)});
}

// Replies from a queue of datagrams; records what was sent. An empty queue
// answers like the kernel's receive time-out.
class CannedTransport : public NlTransport {
 public:
  std::vector<Bytes>* sent = nullptr;
  std::deque<Bytes> datagrams;
  int send_error = 0;
  int recv_calls = 0;

  int send(std::span<const uint8_t> message) override {
    if (sent) sent->emplace_back(message.begin(), message.end());
    return send_error;
  }
  long recv(std::span<uint8_t> buffer) override {
    ++recv_calls;
    if (datagrams.empty()) return -11;  // EAGAIN
    Bytes d = std::move(datagrams.front());
    datagrams.pop_front();
    size_t n = std::min(d.size(), buffer.size());
    if (n) std::memcpy(buffer.data(), d.data(), n);
    return static_cast<long>(n);
  }
};

// A socket over canned datagrams; `sent` collects the requests.
inline NlSocket canned_socket(std::vector<Bytes>& sent, std::vector<Bytes> datagrams,
                              uint32_t seq = 1, uint16_t family = 0) {
  auto io = std::make_unique<CannedTransport>();
  io->sent = &sent;
  io->datagrams.assign(datagrams.begin(), datagrams.end());
  NlSocket s;
  s.io = std::move(io);
  s.seq = seq;
  s.family = family;
  return s;
}

inline CannedTransport& canned(NlSocket& s) { return static_cast<CannedTransport&>(*s.io); }

}  // namespace corvane::nltest
