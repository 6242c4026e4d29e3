// libFuzzer target for the iw output parsers: every parser reads the same
// input. Besides crashes and sanitizer reports it checks the properties the
// system source relies on: well-formed text out, lower-case 17-character
// addresses, no dropped-frequency entries, unique link ids, `mlo` consistent,
// no scan SSID made only of NUL bytes.
//
// Built with clang and -DCORVANE_FUZZ=ON (target iwparse_fuzz); the test
// fixtures of the iw parsers and of the system source make a good corpus.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "iwparse.h"
#include "utf8.h"
#include "util.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool lower_mac(const std::string& s) {
  if (s.size() != 17) return false;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

void check_stats(const corvane::LinkStats& s) {
  if (s.addr) check(corvane::is_valid_utf8(*s.addr));
  if (s.tx_rate) check(corvane::is_valid_utf8(s.tx_rate->raw));
  if (s.rx_rate) check(corvane::is_valid_utf8(s.rx_rate->raw));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const auto& i : corvane::parse_iw_dev(text)) {
    check(!i.name.empty() && corvane::is_valid_utf8(i.name));
    if (i.ssid) check(corvane::is_valid_utf8(*i.ssid));
    if (i.kind) check(corvane::is_valid_utf8(*i.kind));
    if (i.addr) check(corvane::is_valid_utf8(*i.addr));
    for (const auto& [id, link] : i.links) {
      if (link.addr) check(corvane::is_valid_utf8(*link.addr));
    }
  }

  for (const auto& s : corvane::parse_station_dump(text)) {
    check(lower_mac(s.mac));
    check(corvane::is_valid_utf8(s.iface));
    check(s.mlo == (s.links.size() >= 2));
    std::set<uint32_t> ids;
    for (const auto& l : s.links) {
      check(ids.insert(l.id).second);
      check_stats(l.stats);
    }
    check_stats(s.stats);
  }

  for (const auto& b : corvane::parse_scan_dump(text)) {
    check(b.freq != 0);
    check(lower_mac(b.bssid));
    check(corvane::is_valid_utf8(b.ssid));
    check(b.ssid.empty() || b.ssid.find_first_not_of('\0') != std::string::npos);
  }

  corvane::parse_survey_dump(text);
  corvane::parse_phy_info(text);

  if (auto ev = corvane::parse_scan_event(text)) {
    check(!ev->freqs.empty());
    check(!ev->iface.empty() && corvane::is_valid_utf8(ev->iface));
  }
  return 0;
}
