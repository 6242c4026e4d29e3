// Parsers of the text that `iw` prints: interface listing, station dump,
// survey dump, scan dump, phy description and scan-finished event lines.
// Every function here is pure and total: any input, however odd, yields a
// (possibly empty) result; nothing ever fails, throws, logs or runs a command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"
#include "sample.h"

namespace corvane {

// ---- iw dev -------------------------------------------------------------

// The interface listing, in the order of its interface headings. MLO link
// entries land in each interface's `links` map. A wireless device without a
// network interface yields no record, and its lines touch none; SSIDs come
// back from iw's "\xNN" escapes as UTF-8 text.
std::vector<IwInterface> parse_iw_dev(std::string_view text);

// ---- iw dev IF station dump ---------------------------------------------

// The stations of one dump, in heading order, each with its links in the
// order of their first heading (not sorted) and `mlo` set for two or more.
std::vector<Station> parse_station_dump(std::string_view text);

// One "key: value" line of a station dump applied to `target`. The key is
// matched case-insensitively; unknown keys change nothing, a value that
// cannot be read makes its field absent.
void apply_station_field(LinkStats& target, std::string_view key, std::string_view value);

// A bitrate text ("1200.9 MBit/s 160MHz EHT-MCS 11 EHT-NSS 2 EHT-GI 0").
Rate parse_bitrate(std::string_view text);

// A signal text ("-52 [-55, -56] dBm"): the dBm value and per-chain values.
struct SignalReading {
  std::optional<int32_t> dbm;
  std::vector<int32_t> chains;

  friend bool operator==(const SignalReading&, const SignalReading&) = default;
};
SignalReading parse_signal(std::string_view text);

// ---- survey, scan, phy info, events -------------------------------------

// The survey dump of one interface, in dump order.
std::vector<SurveyEntry> parse_survey_dump(std::string_view text);

// The cached scan results of one interface, in dump order; entries without
// a usable frequency are dropped. SSIDs are unescaped as in the listing; a
// hidden network's name of NUL bytes becomes empty.
std::vector<ScanBss> parse_scan_dump(std::string_view text);

// Every frequency line of one phy description, all bands, in text order.
std::vector<ChannelInfo> parse_phy_info(std::string_view text);

// The interface and frequencies of one "scan finished" line of the event
// stream; nothing for any other line or when no frequency can be read.
struct ScanFinished {
  std::string iface;
  std::vector<uint32_t> freqs;  // never empty

  friend bool operator==(const ScanFinished&, const ScanFinished&) = default;
};
std::optional<ScanFinished> parse_scan_event(std::string_view line);

// ---- conversions shared by the parsers -----------------------------------
// Whole numbers are read with parse_whole and decimals with parse_decimal
// (numbers.h).

// A double as whole MHz: truncated toward zero, NaN and negatives give 0,
// values above 4294967295 give 4294967295.
uint32_t iw_decimal_to_u32(double v);

// The first white-space separated word of `s`; empty when there is none.
std::string_view iw_first_word(std::string_view s);

}  // namespace corvane
