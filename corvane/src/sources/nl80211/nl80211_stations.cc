// nl80211 station dump: the request and the reading of station, MLO link and
// rate attributes into LinkStats / Rate.
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "nl80211.h"
#include "nl80211_internal.h"
#include "util.h"

namespace corvane {

namespace {

// Builds the nl80211 station dump request and decodes the replies into NlStation records.
// dump_stations sends the request through nl80211_transact and hands the payloads to
// stations_from_payloads, which merges those that carry the same MAC. The figures of a whole
// client and of one MLO link both go through parse_sta_info, which passes nested attributes on to
// parse_rate_info and chain_signals. The decoders read borrowed views and copy out what they keep;
// an attribute too short for its type yields no value rather than an error.
constexpr uint16_t ATTR_IFINDEX = NL80211_ATTR_IFINDEX;
constexpr uint16_t ATTR_MAC = NL80211_ATTR_MAC;
constexpr uint16_t ATTR_STA_INFO = NL80211_ATTR_STA_INFO;
constexpr uint16_t ATTR_MLO_LINKS = NL80211_ATTR_MLO_LINKS;
constexpr uint16_t ATTR_MLO_LINK_ID = NL80211_ATTR_MLO_LINK_ID;
// A payload-less flag asking for per-link detail; newer than the UAPI
// headers here, and the reply is read the same way whether it is honoured.
constexpr uint16_t ATTR_STATION_DUMP_FLAG = 367;
constexpr uint8_t CMD_GET_STATION = NL80211_CMD_GET_STATION;

// These numbers are part of the kernel's interface. Headers that disagree stop the build here
// instead of letting replies be misread.
static_assert(ATTR_IFINDEX == 3 && ATTR_MAC == 6 && ATTR_STA_INFO == 21);
static_assert(ATTR_MLO_LINKS == 312 && ATTR_MLO_LINK_ID == 313 && CMD_GET_STATION == 17);
static_assert(NL80211_STA_INFO_TX_DURATION == 39 && NL80211_STA_INFO_AIRTIME_WEIGHT == 40);
static_assert(NL80211_RATE_INFO_EHT_MCS == 19 && NL80211_RATE_INFO_EHT_GI == 21);

// Fixed-width reads of an attribute's leading bytes; absent when it is short.
template <typename T>
std::optional<T> read_as(std::span<const uint8_t> p) {
  if (p.size() < sizeof(T)) return std::nullopt;
  T v;
  // Attributes are aligned to 4 bytes only, so a 64-bit value may not be loadable in place.
  std::memcpy(&v, p.data(), sizeof v);
  return v;
}

std::optional<uint32_t> first_byte(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  return p[0];
}

// Signal levels arrive as signed bytes: 0xC8 is read as -56, where first_byte would give 200.
std::optional<int32_t> first_signed_byte(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  return static_cast<int8_t>(p[0]);
}

std::optional<std::string> mac_of(std::span<const uint8_t> p) {
  if (p.size() < 6) return std::nullopt;
  return mac_text(p.first<6>());
}

// Brings the 32-bit counters to the 64-bit fields of LinkStats while keeping "absent" distinct
// from 0.
template <typename T>
std::optional<uint64_t> widen(std::optional<T> v) {
  if (!v) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::optional<NlLink> parse_link_entry(std::span<const uint8_t> entry) {
  // Held apart until the walk is over: parse_sta_info replaces the whole of stats, so an address
  // stored there earlier would be lost when the MAC comes first.
  std::optional<std::string> addr;
  LinkStats stats;
  std::optional<uint32_t> id;
  for (const NlAttr& a : attr_walk(entry)) {
    switch (a.type) {
      case ATTR_MAC: addr = mac_of(a.payload); break;
      case ATTR_STA_INFO: stats = parse_sta_info(a.payload); break;
      case ATTR_MLO_LINK_ID: id = first_byte(a.payload); break;
      default: break;
    }
  }
  // Links are merged and sorted by id, so an entry without one has no place.
  if (!id) return std::nullopt;
  stats.addr = std::move(addr);
  return NlLink{std::move(stats), *id};
}

}  // namespace

std::string mac_text(std::span<const uint8_t, 6> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  // Twelve digits and five colons.
  s.reserve(17);
  for (size_t i = 0; i < 6; ++i) {
    if (i) s.push_back(':');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 0xF]);
  }
  return s;
}

// The payload nests one attribute per chain. Their types are not looked at, so the values come out
// in the order sent, and an empty entry is skipped.
std::vector<int32_t> chain_signals(std::span<const uint8_t> payload) {
  std::vector<int32_t> out;
  for (const NlAttr& a : attr_walk(payload)) {
    if (auto v = first_signed_byte(a.payload)) out.push_back(*v);
  }
  return out;
}

Rate parse_rate_info(std::span<const uint8_t> payload) {
  Rate r;
  // Stays 20 unless one of the width flags handled below turns up.
  uint32_t width = 20;
  for (const NlAttr& a : attr_walk(payload)) {
    switch (a.type) {
      case NL80211_RATE_INFO_BITRATE:
        // The 16-bit rate, in units of 100 kbit/s, ends at 6553.5 Mbit/s, so it only fills a gap.
        // The 32-bit one below assigns regardless, which makes it win in either order; 12009
        // becomes 1200.9.
        if (!r.mbps) {
          if (auto v = read_as<uint16_t>(a.payload)) r.mbps = *v / 10.0;
        }
        break;
      case NL80211_RATE_INFO_BITRATE32: {
        auto v = read_as<uint32_t>(a.payload);
        r.mbps = v ? std::optional<double>(*v / 10.0) : std::nullopt;
        break;
      }
      // The kernel names no protocol; which MCS attribute is present tells it. A rate with none of
      // these four keeps the proto that Rate starts with.
      case NL80211_RATE_INFO_MCS: r.mcs = first_byte(a.payload); r.proto = "n"; break;
      case NL80211_RATE_INFO_VHT_MCS: r.mcs = first_byte(a.payload); r.proto = "ac"; break;
      case NL80211_RATE_INFO_HE_MCS: r.mcs = first_byte(a.payload); r.proto = "ax"; break;
      case NL80211_RATE_INFO_EHT_MCS: r.mcs = first_byte(a.payload); r.proto = "be"; break;
      case NL80211_RATE_INFO_VHT_NSS:
      case NL80211_RATE_INFO_HE_NSS:
      case NL80211_RATE_INFO_EHT_NSS: r.nss = first_byte(a.payload); break;
      case NL80211_RATE_INFO_40_MHZ_WIDTH: width = 40; break;
      case NL80211_RATE_INFO_80_MHZ_WIDTH: width = 80; break;
      // Two 80 MHz segments carry what one 160 MHz channel does, and iw's
      // "80P80MHz" reads the same.
      case NL80211_RATE_INFO_80P80_MHZ_WIDTH:
      case NL80211_RATE_INFO_160_MHZ_WIDTH: width = 160; break;
      case NL80211_RATE_INFO_320_MHZ_WIDTH: width = 320; break;
      case NL80211_RATE_INFO_SHORT_GI: r.gi = "short"; break;
      case NL80211_RATE_INFO_HE_GI:
      case NL80211_RATE_INFO_EHT_GI:
        if (auto v = first_byte(a.payload)) {
          // Kept as the digits of the index, the form parse_bitrate takes from iw's "GI 0".
          r.gi = std::to_string(*v);
        } else {
          r.gi.reset();
        }
        break;
      default: break;
    }
  }
  r.width = width;
  // Built after the walk because the parts may arrive in any order. It imitates iw's wording, and
  // a rate with no usable attribute reads "- MBit/s 20MHz".
  r.raw = (r.mbps ? fixed(*r.mbps, 1) : std::string("-")) + " MBit/s " + std::to_string(width) + "MHz";
  if (r.mcs) r.raw += " MCS " + std::to_string(*r.mcs);
  if (r.nss) r.raw += " NSS " + std::to_string(*r.nss);
  return r;
}

LinkStats parse_sta_info(std::span<const uint8_t> payload) {
  LinkStats s;
  for (const NlAttr& a : attr_walk(payload)) {
    const auto p = a.payload;
    switch (a.type) {
      case NL80211_STA_INFO_INACTIVE_TIME: s.inactive_ms = widen(read_as<uint32_t>(p)); break;
      // The 32-bit counters wrap; the 64-bit one wins whatever the order.
      case NL80211_STA_INFO_RX_BYTES:
        // Past 4 GiB the short counter misleads: 5000000000 bytes would show as 705032704.
        if (!s.rx_bytes) s.rx_bytes = widen(read_as<uint32_t>(p));
        break;
      case NL80211_STA_INFO_TX_BYTES:
        if (!s.tx_bytes) s.tx_bytes = widen(read_as<uint32_t>(p));
        break;
      case NL80211_STA_INFO_RX_BYTES64: s.rx_bytes = read_as<uint64_t>(p); break;
      case NL80211_STA_INFO_TX_BYTES64: s.tx_bytes = read_as<uint64_t>(p); break;
      case NL80211_STA_INFO_SIGNAL: s.signal = first_signed_byte(p); break;
      case NL80211_STA_INFO_SIGNAL_AVG: s.signal_avg = first_signed_byte(p); break;
      case NL80211_STA_INFO_TX_BITRATE: s.tx_rate = parse_rate_info(p); break;
      case NL80211_STA_INFO_RX_BITRATE: s.rx_rate = parse_rate_info(p); break;
      case NL80211_STA_INFO_RX_PACKETS: s.rx_pkts = widen(read_as<uint32_t>(p)); break;
      case NL80211_STA_INFO_TX_PACKETS: s.tx_pkts = widen(read_as<uint32_t>(p)); break;
      case NL80211_STA_INFO_TX_RETRIES: s.tx_retries = widen(read_as<uint32_t>(p)); break;
      case NL80211_STA_INFO_TX_FAILED: s.tx_failed = widen(read_as<uint32_t>(p)); break;
      case NL80211_STA_INFO_CONNECTED_TIME: s.connected_s = widen(read_as<uint32_t>(p)); break;
      case NL80211_STA_INFO_CHAIN_SIGNAL: s.chains = chain_signals(p); break;
      case NL80211_STA_INFO_EXPECTED_THROUGHPUT: {
        auto v = read_as<uint32_t>(p);
        // The kernel reports kbit/s, so 866700 becomes 866.7 Mbit/s.
        s.expected_mbps = v ? std::optional<double>(*v / 1000.0) : std::nullopt;
        break;
      }
      case NL80211_STA_INFO_RX_DROP_MISC: s.rx_drop = read_as<uint64_t>(p); break;
      case NL80211_STA_INFO_RX_DURATION: s.rx_airtime_us = read_as<uint64_t>(p); break;
      case NL80211_STA_INFO_TX_DURATION: s.tx_airtime_us = read_as<uint64_t>(p); break;
      case NL80211_STA_INFO_AIRTIME_WEIGHT: {
        // This one is 16 bits wide on the wire; reading it as 32 bits would find it too short and
        // drop it.
        auto v = read_as<uint16_t>(p);
        s.airtime_weight = v ? std::optional<uint32_t>(*v) : std::nullopt;
        break;
      }
      default: break;
    }
  }
  return s;
}

NlBytes station_dump_request(uint32_t ifindex) {
  NlBytes attrs;
  uint8_t idx[4];
  std::memcpy(idx, &ifindex, 4);
  put_attr(attrs, ATTR_IFINDEX, idx);
  // An attribute without payload is just its 4-byte header, so the request comes to 8 + 4 = 12
  // bytes.
  put_attr(attrs, ATTR_STATION_DUMP_FLAG, {});
  return attrs;
}

std::vector<NlStation> stations_from_payloads(const std::vector<NlBytes>& payloads) {
  std::map<std::string, NlStation> by_mac;  // std::string orders by bytes
  for (const NlBytes& payload : payloads) {
    // Gathered in locals first, because the MAC that decides which station they belong to may
    // follow them in the payload.
    std::optional<std::string> mac;
    std::optional<LinkStats> info;
    std::vector<NlLink> links;
    for (const NlAttr& a : attr_walk(payload)) {
      switch (a.type) {
        case ATTR_MAC: mac = mac_of(a.payload); break;
        case ATTR_STA_INFO: info = parse_sta_info(a.payload); break;
        case ATTR_MLO_LINKS:
          // Leaves only the switch, so the attributes after this one are still read.
          if (a.payload.size() < 4) break;
          // Each entry of the list is itself a nest of attributes. The link id comes from inside
          // it, not from the entry's own type.
          for (const NlAttr& entry : attr_walk(a.payload)) {
            if (entry.payload.size() < 4) continue;
            if (auto link = parse_link_entry(entry.payload)) links.push_back(std::move(*link));
          }
          break;
        default: break;
      }
    }
    // Without a usable MAC there is no key to file the rest under.
    if (!mac) continue;
    // Creates the station on first sight, so further payloads about the same client add to it.
    NlStation& st = by_mac[*mac];
    st.mac = *mac;
    // A later payload replaces the figures as a whole, not field by field; one without figures
    // leaves the earlier ones alone.
    if (info) st.info = std::move(info);
    for (NlLink& link : links) {
      // The last entry for an id wins, which keeps ids unique within a station.
      auto same = std::find_if(st.links.begin(), st.links.end(),
                               [&](const NlLink& l) { return l.id == link.id; });
      if (same != st.links.end()) {
        *same = std::move(link);
      } else {
        st.links.push_back(std::move(link));
      }
    }
  }
  std::vector<NlStation> out;
  out.reserve(by_mac.size());
  // The map yields ascending keys. All MAC texts have the same length and lower-case digits, so
  // this is also the order of the addresses as numbers.
  for (auto& [mac, st] : by_mac) {
    std::stable_sort(st.links.begin(), st.links.end(),
                     [](const NlLink& a, const NlLink& b) { return a.id < b.id; });
    out.push_back(std::move(st));
  }
  return out;
}

std::expected<std::vector<NlStation>, std::string> dump_stations(NlSocket& sock,
                                                                 uint32_t ifindex) {
  const NlBytes attrs = station_dump_request(ifindex);
  // The family must have been resolved by nl80211_open; a socket straight from nl_socket_open
  // still has 0 here. NLM_F_DUMP makes nl80211_transact keep reading past the first datagram.
  auto payloads = nl80211_transact(sock, sock.family, NLM_F_REQUEST | NLM_F_DUMP,
                                   CMD_GET_STATION, attrs);
  if (!payloads) return std::unexpected(std::move(payloads.error()));
  // A dump that ends without payloads gives an empty list, not an error.
  return stations_from_payloads(*payloads);
}

}  // namespace corvane
