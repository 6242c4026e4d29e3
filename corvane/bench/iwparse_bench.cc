// Cost of parsing one poll's worth of iw output on a busy access point:
// a station dump of 128 three-link MLO clients, a scan dump of 300
// neighbours, an interface listing and a survey dump of 60 channels.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "iwparse.h"

namespace corvane {
namespace {

// The low 24 bits of n fill the middle three bytes and last the final one, so a station and its
// links share a prefix: mac_of(300, 2) is 02:00:00:01:2c:02.
std::string mac_of(unsigned n, unsigned last) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "02:00:%02x:%02x:%02x:%02x", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff,
                last & 0xff);
  return buf;
}

// Nothing separates the blocks: a station ends where the next "Station" line begins. The counters
// are the same for each station; only the addresses differ.
std::string station_dump(unsigned stations) {
  std::string out;
  for (unsigned s = 0; s < stations; ++s) {
    out += "Station " + mac_of(s, 0) + " (on wlan0-mld)\n";
    out += "\tinactive time:\t120 ms\n\trx bytes:\t183745302\n\trx packets:\t152033\n"
           "\ttx bytes:\t2093847711\n\ttx packets:\t1450012\n\ttx retries:\t20311\n\ttx failed:\t12\n"
           "\trx drop misc:\t3\n\ttx duration:\t48230112 us\n\trx duration:\t9120335 us\n"
           "\tairtime weight: 256\n\tauthorized:\tyes\n\tauthenticated:\tyes\n\tassociated:\tyes\n"
           "\tpreamble:\tlong\n\tWMM/WME:\tyes\n\tMFP:\t\tyes\n\tconnected time:\t3601 seconds\n";
    for (unsigned l = 0; l < 3; ++l) {
      // Links end in 1 to 3 while the station's own address ends in 0, so no address occurs twice.
      // The link's lines are indented one tab deeper than the station's, and signal and bitrate
      // appear only there.
      out += "\tLink " + std::to_string(l) + ":\n\t\tlink addr:\t" + mac_of(s, l + 1) + "\n";
      out += "\t\tsignal:  \t-48 [-51, -52] dBm\n\t\tsignal avg:\t-49 [-52, -53] dBm\n"
             "\t\ttx bitrate:\t4803.9 MBit/s 320MHz EHT-MCS 12 EHT-NSS 2 EHT-GI 0\n"
             "\t\trx bitrate:\t3459.0 MBit/s 320MHz EHT-MCS 9 EHT-NSS 2 EHT-GI 1\n"
             "\t\texpected throughput:\t2843.7Mbps\n";
    }
  }
  return out;
}

std::string scan_dump(unsigned networks) {
  std::string out;
  for (unsigned n = 0; n < networks; ++n) {
    // As in iw's own output, no space stands between the address and the bracket.
    out += "BSS " + mac_of(n, 0x42) + "(on wlan0-mld)\n";
    // Each network has two "last seen" lines, this one in seconds of boot time and a later one as
    // an age in milliseconds. A parser has to tell them apart.
    out += "\tlast seen: 35120.004s [boottime]\n\tTSF: 88120331 usec (0d, 00:01:28)\n";
    // The frequencies repeat after 25 networks, from 5180 to 5660 MHz: n = 30 gives 5280. With 300
    // networks each is used 12 times.
    out += "\tfreq: " + std::to_string(5180 + 20 * (n % 25)) + "\n";
    out += "\tbeacon interval: 100 TUs\n\tcapability: ESS Privacy ShortSlotTime (0x0411)\n"
           "\tsignal: -67.00 dBm\n\tlast seen: 1220 ms ago\n\tSSID: neighbour network\n"
           "\tSupported rates: 6.0* 9.0 12.0* 18.0 24.0* 36.0 48.0 54.0\n\tDS Parameter set: channel 36\n";
  }
  return out;
}

// Shows both layouts of an interface: wlan0-mld has its channel and power under each link, wlan1
// directly under the interface, without links, address or SSID.
std::string iw_dev() {
  std::string out = "phy#0\n\tInterface wlan0-mld\n\t\tifindex 14\n\t\twdev 0x3\n\t\taddr 02:0c:43:aa:10:00\n"
                    "\t\tssid Corvane Lab 7\n\t\ttype AP\n\t\tMLD with links:\n";
  for (unsigned l = 0; l < 3; ++l) {
    out += "\t\t - link ID  " + std::to_string(l) + " link addr " + mac_of(0, l) + "\n";
    out += "\t\t   channel 36 (5180 MHz), width: 160 MHz, center1: 5250 MHz\n\t\t   txpower 24.00 dBm\n";
  }
  out += "phy#1\n\tInterface wlan1\n\t\tifindex 11\n\t\ttype AP\n"
         "\t\tchannel 6 (2437 MHz), width: 20 MHz, center1: 2437 MHz\n\t\ttxpower 20.00 dBm\n";
  return out;
}

// Sixty channels run from 5955 to 7135 MHz. None carries iw's "[in use]" mark, so the parser only
// meets the plain frequency line.
std::string survey_dump(unsigned channels) {
  std::string out;
  for (unsigned c = 0; c < channels; ++c) {
    out += "Survey data from wlan0-mld\n\tfrequency:\t\t\t" + std::to_string(5955 + 20 * c) + " MHz\n";
    out += "\tnoise:\t\t\t\t-95 dBm\n\tchannel active time:\t\t3522051 ms\n\tchannel busy time:\t\t61204 ms\n"
           "\tchannel receive time:\t\t12003 ms\n\tchannel transmit time:\t\t45117 ms\n";
  }
  return out;
}

// The text is built once, outside the timed loop, so only parsing 128 stations with 384 link
// blocks is measured. Handing the result to DoNotOptimize keeps the compiler from dropping the
// parse.
void BM_StationDump128(benchmark::State& state) {
  const std::string text = station_dump(128);
  for (auto _ : state) benchmark::DoNotOptimize(parse_station_dump(text));
  // Turns the time into a rate in bytes per second, which stays comparable if the size of the dump
  // changes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StationDump128);

void BM_ScanDump300(benchmark::State& state) {
  const std::string text = scan_dump(300);
  for (auto _ : state) benchmark::DoNotOptimize(parse_scan_dump(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScanDump300);

void BM_IwDev(benchmark::State& state) {
  const std::string text = iw_dev();
  for (auto _ : state) benchmark::DoNotOptimize(parse_iw_dev(text));
}
BENCHMARK(BM_IwDev);

void BM_SurveyDump60(benchmark::State& state) {
  const std::string text = survey_dump(60);
  for (auto _ : state) benchmark::DoNotOptimize(parse_survey_dump(text));
}
BENCHMARK(BM_SurveyDump60);

// Measures a single event line rather than a dump: seven frequencies, four at 5 GHz and three at 6
// GHz, followed by a quoted field.
void BM_ScanEventLine(benchmark::State& state) {
  const std::string line = "wlan0-mld (phy #0): scan finished: 5180 5200 5220 5240 5955 5975 5995, \"\"";
  for (auto _ : state) benchmark::DoNotOptimize(parse_scan_event(line));
}
BENCHMARK(BM_ScanEventLine);

}  // namespace
}  // namespace corvane
BENCHMARK_MAIN();
