// Generic netlink client: attribute primitives, request framing and the reply
// loop on canned datagrams, and the socket against the running kernel.
#include "nl80211.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/genetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "nl80211_fixture.h"
#include "nl80211_internal.h"
#include "util.h"

namespace corvane {
namespace {

using namespace nltest;

// The range constructor builds a Bytes from each NlBytes, so a whole reply can be compared with
// one nested literal in a single EXPECT_EQ.
std::vector<Bytes> as_vectors(const std::vector<NlBytes>& v) { return {v.begin(), v.end()}; }

// ---- put_attr / attr_walk ----

TEST(NlPutAttr, WritesLengthTypePayloadAndZeroFill) {
  struct Case {
    Bytes payload;
    Bytes want;
  };
  // The length field counts the 4-byte header and the payload but not the fill. Five payload bytes
  // therefore give length 9, while the attribute takes 12 bytes in the buffer. Both header fields
  // are spelled out low byte first.
  const Case cases[] = {
      {{}, {4, 0, 7, 0}},
      {{0xAA}, {5, 0, 7, 0, 0xAA, 0, 0, 0}},
      {{1, 2, 3, 4}, {8, 0, 7, 0, 1, 2, 3, 4}},
      {str0("nl80211"), cat({u16(12), u16(7), str0("nl80211")})},
      {{1, 2, 3, 4, 5}, {9, 0, 7, 0, 1, 2, 3, 4, 5, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    NlBytes buf = {0xEE, 0xEE, 0xEE, 0xEE};  // appends after what is there
    put_attr(buf, 7, c.payload);
    EXPECT_EQ(Bytes(buf.begin() + 4, buf.end()), c.want) << c.payload.size();
  }
}

TEST(NlAttrWalk, SplitsAlignedAttributesAndClearsFlagBits) {
  // Attributes start on 4-byte boundaries: the first has length 5, so the next header is at offset
  // 8, not 5. Bits 0x8000 and 0x4000 are the netlink flags for nested and network-order data, and
  // they share the 16-bit field with the type, so a walker that kept them would report 0x8002
  // instead of 2.
  const Bytes in = cat({attr(1, {9}), attr(0x8000 | 2, u32(5)), attr(0x4000 | 2, {}),
                        attr(3, {1, 2, 3, 4, 5, 6})});
  auto out = attr_walk(in);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].type, 1);
  EXPECT_EQ(Bytes(out[0].payload.begin(), out[0].payload.end()), Bytes{9});
  EXPECT_EQ(out[1].type, 2);
  EXPECT_EQ(Bytes(out[1].payload.begin(), out[1].payload.end()), u32(5));
  EXPECT_EQ(out[2].type, 2);  // same type twice: both kept, in order
  EXPECT_TRUE(out[2].payload.empty());
  EXPECT_EQ(out[3].payload.size(), 6u);
}

TEST(NlAttrWalk, StopsAtBadLengthKeepingWhatCameBefore) {
  struct Case {
    const char* name;
    Bytes in;
    size_t want;
  };
  // A length below 4 cannot cover its own header, and a length of 0 would leave the walk on the
  // same spot for good. Such input ends the walk without an error, so attribute 3 behind the
  // forged length 3 is not reached and the count stays 1. In the last case 5 bytes remain for a
  // length of 5: the bound has to be checked before rounding up to 8, or that attribute would be
  // lost.
  const Case cases[] = {
      {"empty", {}, 0},
      {"three bytes", {8, 0, 1}, 0},
      {"length 0 first", forged_attr(0, 1, {0, 0, 0, 0}), 0},
      {"length 3 after one", cat({attr(1, {1}), forged_attr(3, 2, {0, 0, 0, 0}), attr(3, {})}), 1},
      {"longer than rest", cat({attr(1, {1}), forged_attr(40, 2, {1, 2, 3, 4})}), 1},
      {"trailing partial header", cat({attr(1, {1}), Bytes{5, 0}}), 1},
      // the last attribute needs no fill bytes after it
      {"unpadded last", cat({attr(1, {1}), forged_attr(5, 2, {7})}), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(attr_walk(c.in).size(), c.want) << c.name;
}

// ---- nl80211_transact on canned datagrams ----

TEST(NlTransact, FramesRequestWithIncrementedSeq) {
  // The canned socket records outgoing requests here, so the vector is declared first and outlives
  // the socket.
  std::vector<Bytes> sent;
  // The counter starts at 7 and is advanced before the request is built, so the reply has to carry
  // 8 to count as an answer.
  NlSocket s = canned_socket(sent, {done_msg(8)}, 7);
  const Bytes attrs = attr(3, u32(42));
  auto r = nl80211_transact(s, 0x1c, 0x301, 17, attrs);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(s.seq, 8u);
  ASSERT_EQ(sent.size(), 1u);
  // Length 28 is the 16-byte netlink header, the 4-byte generic header and the 8-byte attribute.
  // After the sequence number comes port id 0, then command 17, version 1 and two reserved zero
  // bytes.
  EXPECT_EQ(sent[0], cat({u32(28), u16(0x1c), u16(0x301), u32(8), u32(0), Bytes{17, 1, 0, 0},
                          attrs}));
}

TEST(NlTransact, SeqWrapsAround) {
  std::vector<Bytes> sent;
  // UINT32_MAX plus one wraps to 0, and a reply numbered 0 has to match like any other. Flags of 1
  // ask for no dump, so one datagram completes the request without a done message.
  NlSocket s = canned_socket(sent, {msg(0x20, 0, {1, 2, 3, 4})}, UINT32_MAX);
  auto r = nl80211_transact(s, 0x20, 1, 1, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(s.seq, 0u);
  EXPECT_EQ(as_vectors(*r), (std::vector<Bytes>{{1, 2, 3, 4}}));
}

TEST(NlTransact, PlainRequestReadsOneDatagram) {
  std::vector<Bytes> sent;
  // Exactly 20 bytes is an empty payload; 16..19 bytes carry nothing.
  const Bytes short_msg = cat({u32(18), u16(0x20), u16(0), u32(2), u32(0), Bytes{0, 0, 0, 0}});
  // Both datagrams carry the expected number 2, so nothing but the missing dump flags stops the
  // loop after the first. The 18-byte message passes the minimum of 16 but is too short for the
  // generic header, so it is skipped rather than reported as an error.
  NlSocket s = canned_socket(
      sent, {cat({msg(0x20, 2, attr(1, u16(5))), msg(0x20, 2, {}), short_msg}),
             msg(0x20, 2, {9, 9, 9, 9})});
  auto r = nl80211_transact(s, 0x20, 1, 3, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(as_vectors(*r), (std::vector<Bytes>{attr(1, u16(5)), {}}));
  EXPECT_EQ(canned(s).recv_calls, 1);
}

TEST(NlTransact, DumpFollowsDatagramsUntilDone) {
  std::vector<Bytes> sent;
  NlSocket s = canned_socket(
      sent,
      {
          // ends in a 10-byte partial header, which is ignored
          cat({msg(0x20, 2, {1, 0, 0, 0}), msg(0x20, 2, {2, 0, 0, 0}), Bytes(10, 0xFF)}),
          // a reply left over from an earlier request, error included
          cat({msg(0x20, 1, {7, 7, 7, 7}), error_msg(1, -5), done_msg(1),
               msg(0x20, 2, {3, 0, 0, 0})}),
          cat({done_msg(2), msg(0x20, 2, {4, 0, 0, 0})}),
          msg(0x20, 2, {5, 0, 0, 0}),
      });
  auto r = nl80211_transact(s, 0x20, 0x301, 17, {});
  ASSERT_TRUE(r) << r.error();
  // The request is number 2. The first datagram gives payloads 1 and 2; in the second, the error
  // and the done message numbered 1 are passed over and payload 3 is kept. The done message at the
  // head of the third ends the dump at once, so payload 4 behind it is dropped and the fourth
  // datagram stays unread.
  EXPECT_EQ(as_vectors(*r),
            (std::vector<Bytes>{{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}}));
  EXPECT_EQ(canned(s).recv_calls, 3);
}

TEST(NlTransact, AcknowledgementEndsDump) {
  std::vector<Bytes> sent;
  // An error message with code 0 is netlink's acknowledgement. It has to end the dump as a
  // success, because no done message follows and another receive would run into the time-out.
  NlSocket s = canned_socket(sent, {msg(0x20, 2, {1, 0, 0, 0}), error_msg(2, 0)});
  auto r = nl80211_transact(s, 0x20, 0x301, 17, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 1u);
}

TEST(NlTransact, Failures) {
  struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    int send_error;
    std::string want;
  };
  const Bytes one = msg(0x20, 2, {1, 0, 0, 0});
  // A failure discards the payloads gathered so far, even those from complete earlier datagrams.
  // The kernel sends negated errno values, so -95 is reported as error 95. The time-out case comes
  // from the queue running dry without a done message. The length is checked before the sequence
  // number, since a message with a bad length gives no way to find the next one.
  const Case cases[] = {
      {"kernel error", {cat({one, error_msg(2, -95)})}, 0, os_error_text(95)},
      {"error after payloads of earlier datagrams", {one, error_msg(2, -22)}, 0, os_error_text(22)},
      {"time-out mid dump", {one}, 0, "Resource temporarily unavailable (os error 11)"},
      {"send fails", {one}, 105, os_error_text(105)},
      {"length below 16", {cat({one, u32(12), u16(0x20), u16(0), u32(2), u32(0)})}, 0,
       "truncated netlink message"},
      {"length beyond datagram", {cat({u32(400), u16(0x20), u16(0), u32(2), u32(0), u32(0)})}, 0,
       "truncated netlink message"},
      // a bad header fails even when it belongs to another request
      {"stale but truncated", {cat({u32(8), u16(0x20), u16(0), u32(1), u32(0)})}, 0,
       "truncated netlink message"},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> sent;
    NlSocket s = canned_socket(sent, c.datagrams);
    // Zero lets the send succeed; another value makes it fail with that errno, before the queued
    // datagram matters.
    canned(s).send_error = c.send_error;
    auto r = nl80211_transact(s, 0x20, 0x301, 17, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_EQ(s.seq, 2u) << c.name;  // advanced even on failure
  }
}

TEST(NlTransact, ErrorCodeExtremesAreReportedNotTrusted) {
  // INT32_MIN has no positive counterpart in 32 bits, so plain negation would overflow, and
  // positive codes are not what the kernel sends. The check covers the form of the text and leaves
  // the number open.
  for (int32_t code : {INT32_MIN, INT32_MAX, 1}) {
    std::vector<Bytes> sent;
    NlSocket s = canned_socket(sent, {error_msg(2, code)});
    auto r = nl80211_transact(s, 0x20, 1, 1, {});
    ASSERT_FALSE(r) << code;
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  }
}

TEST(NlTransact, EveryTruncationOfAReplyIsHandled) {
  // Cutting a valid datagram anywhere either fails cleanly or yields a
  // prefix of the payloads; never reads past what was received.
  const Bytes whole = cat({msg(0x20, 2, attr(1, u32(1))), msg(0x20, 2, attr(2, u64(2))),
                           done_msg(2)});
  // The bound is inclusive, so the last round passes the uncut datagram.
  for (size_t n = 0; n <= whole.size(); ++n) {
    std::vector<Bytes> sent;
    NlSocket s = canned_socket(sent, {Bytes(whole.begin(), whole.begin() + n)});
    auto r = nl80211_transact(s, 0x20, 0x301, 17, {});
    // An error is accepted here: a cut can remove the done message, and the dump then finds no
    // further datagram.
    if (r) {
      EXPECT_LE(r->size(), 2u) << n;
    }
    if (n == whole.size()) {
      EXPECT_TRUE(r && r->size() == 2u);
    }
  }
}

// ---- family lookup on canned replies ----

TEST(NlFamilyId, FirstIdAttributeDecides) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    std::optional<uint16_t> want;
  };
  // The search goes on across messages until it meets an id attribute, and that one settles the
  // result. In "short id" the first has one byte instead of two, so the answer is nullopt although
  // a valid 9 follows.
  const Case cases[] = {
      {"found", {cat({attr(CTRL_ATTR_FAMILY_NAME, str0("nl80211")), attr(CTRL_ATTR_FAMILY_ID, u16(0x1c))})},
       0x1c},
      {"second message", {attr(CTRL_ATTR_VERSION, u32(1)), attr(CTRL_ATTR_FAMILY_ID, u16(0x21))},
       0x21},
      {"short id", {cat({attr(CTRL_ATTR_FAMILY_ID, u8(0x1c)), attr(CTRL_ATTR_FAMILY_ID, u16(9))})},
       std::nullopt},
      {"no id", {attr(CTRL_ATTR_FAMILY_NAME, str0("nl80211"))}, std::nullopt},
      {"no payloads", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    Bytes datagram;
    // The payloads become separate messages in one datagram, because the lookup is a plain request
    // and reads no second one.
    for (const Bytes& p : c.payloads) datagram = cat({datagram, msg(GENL_ID_CTRL, 2, p, 1)});
    std::vector<Bytes> sent;
    NlSocket s = canned_socket(sent, {datagram});
    auto r = genl_family_id(s, "nl80211");
    // This checks the exchange itself; a reply without a usable id is still a success, holding an
    // empty optional.
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.name;
    ASSERT_EQ(sent.size(), 1u);
    // 32 is 16 plus 4 plus a 12-byte attribute, whose payload is the seven letters and the
    // terminating NUL.
    EXPECT_EQ(sent[0], cat({u32(32), u16(GENL_ID_CTRL), u16(1), u32(2), u32(0),
                            Bytes{CTRL_CMD_GETFAMILY, 1, 0, 0},
                            u16(12), u16(CTRL_ATTR_FAMILY_NAME), str0("nl80211")}))
        << c.name;
  }
}

// ---- the real kernel ----

TEST(NlKernelSocket, OpensWithCloseOnExecAndTimeout) {
  auto s = nl_socket_open();
  ASSERT_TRUE(s) << s.error();
  const int fd = s->fd();
  ASSERT_GE(fd, 0);
  // The first request will therefore carry 2, and family 0 means that no lookup has filled it in
  // yet.
  EXPECT_EQ(s->seq, 1u);
  EXPECT_EQ(s->family, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  // Without a receive time-out, a reply that does not come would block the caller forever.
  EXPECT_EQ(tv.tv_sec, 3);
  EXPECT_EQ(tv.tv_usec, 0);
  int proto = 0;
  len = sizeof proto;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len), 0);
  EXPECT_EQ(proto, NETLINK_GENERIC);

  // Ownership of the descriptor passes along with each move. Leaving the inner block destroys the
  // last owner and closes it; the moved-from sockets still exist and must not close the same
  // number again, as it may have been reused by then.
  NlSocket moved = std::move(*s);
  EXPECT_EQ(moved.fd(), fd);
  { NlSocket dropped = std::move(moved); }
  errno = 0;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(NlKernelSocket, ResolvesControllerFamilyAndKeepsTalking) {
  auto s = nl_socket_open();
  ASSERT_TRUE(s) << s.error();
  auto id = genl_family_id(*s, "nlctrl");
  ASSERT_TRUE(id) << id.error();
  // The controller's id is a fixed kernel constant, so this lookup has a known answer even on
  // machines without wireless support.
  EXPECT_EQ(*id, std::optional<uint16_t>(GENL_ID_CTRL));
  EXPECT_EQ(s->seq, 2u);

  // Unknown families are refused by the kernel itself.
  auto none = genl_family_id(*s, "nosuchfamily");
  ASSERT_FALSE(none);
  // A refusal arrives as an error, unlike a reply that lacks the id, and it still uses up a
  // sequence number.
  EXPECT_EQ(none.error(), os_error_text(ENOENT));
  EXPECT_EQ(s->seq, 3u);
}

TEST(NlKernelSocket, DumpOfAllFamiliesSpansMessagesAndEndsAtDone) {
  auto s = nl_socket_open();
  ASSERT_TRUE(s) << s.error();
  // With no name attribute and the dump flags set, the controller lists its registered families.
  auto r = nl80211_transact(*s, GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_DUMP, CTRL_CMD_GETFAMILY, {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_GE(r->size(), 1u);  // nlctrl at least; usually many more
  bool saw_ctrl = false;
  for (const NlBytes& p : *r) {
    for (const NlAttr& a : attr_walk(p)) {
      // The name's payload includes its terminating NUL, hence the explicit length of 7; a
      // six-character string would not match.
      if (a.type == CTRL_ATTR_FAMILY_NAME &&
          std::string(a.payload.begin(), a.payload.end()) == std::string("nlctrl", 7)) {
        saw_ctrl = true;
      }
    }
  }
  EXPECT_TRUE(saw_ctrl);
  // The socket is still in step: a plain request right after works.
  auto id = genl_family_id(*s, "nlctrl");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, std::optional<uint16_t>(GENL_ID_CTRL));
}

TEST(NlKernelSocket, KernelErrorComesBackAsSystemError) {
  auto s = nl_socket_open();
  ASSERT_TRUE(s) << s.error();
  // The controller knows no station command: the kernel answers with an error.
  s->family = GENL_ID_CTRL;
  // The dump goes to whatever id the family field holds, so overwriting it directs the request to
  // the controller.
  auto r = dump_stations(*s, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), os_error_text(EOPNOTSUPP));
}

TEST(NlKernelSocket, Nl80211OpensOnlyWithCfg80211) {
  // Either outcome is valid, depending on the machine. On success the name lookup has used one
  // request, which takes the counter from 1 to 2.
  auto s = nl80211_open();
  if (s) {
    EXPECT_NE(s->family, 0);
    EXPECT_EQ(s->seq, 2u);
    return;
  }
  // Without cfg80211 the controller refuses the name; the client names the
  // likely cause instead of passing on "No such file or directory".
  EXPECT_EQ(s.error(), "nl80211 family not found (cfg80211 not loaded?)");
}

}  // namespace
}  // namespace corvane
