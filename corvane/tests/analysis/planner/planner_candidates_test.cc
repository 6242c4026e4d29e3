/*
 * Checks how the planner turns a phy's channel list into blocks of a given width, scores them, and
 * recommends a move away from the current channel. The helpers build channel, scan and survey data
 * by hand; Fixture holds them for one radio and passes them to plan_channels, so a test changes
 * the tables and then plans. Some tests skip that path and call channel_blocks or plan_candidates
 * directly, to pin grid alignment or the recommendation threshold on its own. The same few rules
 * run through the results: a penalty of 0.75 for DFS blocks, 900 s as the limit for scan data, and
 * six candidates at most.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "planner.h"
#include "planner_internal.h"

namespace corvane {
namespace {

// The channel number is derived from the frequency: 2437 gives (2437 - 2407) / 5 = 6, 5260 gives
// 52 and 5955 gives 1. The 6 GHz formula does not fit 5935, which lies below its base of 5950, so
// that one is set to channel 2 by hand.
ChannelInfo ch(uint32_t freq, bool radar = false, bool disabled = false) {
  ChannelInfo c;
  c.freq = freq;
  if (freq < 3000) {
    c.channel = (freq - 2407) / 5;
  } else if (freq < 5925) {
    c.channel = (freq - 5000) / 5;
  } else {
    c.channel = freq == 5935 ? 2 : (freq - 5950) / 5;
  }
  c.radar = radar;
  c.disabled = disabled;
  return c;
}

// The 5 GHz channels of a typical phy: 36-64 (52-64 with radar), 100-144
// (radar), 149-177.
std::vector<ChannelInfo> list_5ghz() {
  std::vector<ChannelInfo> l;
  for (uint32_t f = 5180; f <= 5320; f += 20) l.push_back(ch(f, f >= 5260));
  for (uint32_t f = 5500; f <= 5720; f += 20) l.push_back(ch(f, true));
  for (uint32_t f = 5745; f <= 5885; f += 20) l.push_back(ch(f));
  return l;
}

// Every 6 GHz channel, 5935 (channel 2) included.
std::vector<ChannelInfo> list_6ghz() {
  std::vector<ChannelInfo> l = {ch(5935)};
  for (uint32_t f = 5955; f <= 7115; f += 20) l.push_back(ch(f));
  return l;
}

// The address is made from the last two digits of the frequency and the signal, so entries that
// must stay apart have to differ in one of them: 5180 and 5280 both end in 80 and are told apart
// by signal alone.
ScanBss bss(uint32_t freq, double signal) {
  ScanBss b;
  b.bssid = "0a:00:00:00:" + std::to_string(freq % 100) + ":" + std::to_string(-signal);
  b.freq = freq;
  b.signal = signal;
  return b;
}

// One radio on "wlan0"/"phy0" and the State tables the planner reads.
struct Fixture {
  Radio radio;
  SurveyMap survey;
  ScanTimes scan_times;
  ChannelLists channels;
  NeighbourView view;
  // Scan times are written as offsets from this clock, for example now - 900.0, so the value must
  // be well above the ages a test subtracts.
  double now = 100000.0;

  // The radio is link 2 of wlan0 and the scan counts as just done. Survey and scan times start
  // empty, which makes every block count as scanned until a test calls survey_in_use.
  Fixture(const char* band, uint32_t freq, uint32_t width, std::optional<uint32_t> center1,
          std::vector<ChannelInfo> list) {
    radio.iface = "wlan0";
    radio.phy = "phy0";
    radio.link = 2;
    radio.kind = "AP";
    radio.band = band;
    radio.freq = freq;
    radio.width = width;
    radio.center1 = center1;
    channels["phy0"] = std::move(list);
    view.last_scan = now;
  }

  Plan plan() const {
    std::vector<Radio> radios = {radio};
    return plan_channels(PlanInput{radios, survey, scan_times, channels, now, &view});
  }

  // ASSERT macros need a void function, so the size is checked with EXPECT, and an empty LinkPlan
  // is returned when there is no link to index.
  LinkPlan link() const {
    Plan p = plan();
    EXPECT_EQ(p.links.size(), 1u);
    return p.links.empty() ? LinkPlan{} : p.links[0];
  }

  // An in-use survey entry for the radio's own channel: the interface now
  // "has a survey", so other channels count only when scanned recently.
  void survey_in_use(uint32_t freq) {
    // Entries add up over calls, so a test can mark a whole block as surveyed one sub-channel at a
    // time.
    SurveyEntry e;
    e.freq = freq;
    e.in_use = true;
    survey["wlan0"].push_back(e);
  }
};

std::vector<uint32_t> freqs_of(const std::vector<CandidateChannel>& cs) {
  std::vector<uint32_t> out;
  for (const auto& c : cs) out.push_back(c.freq);
  return out;
}

// A block is named by its first sub-channel, the lowest one, which is enough to compare the
// layout; front() needs a block with at least one sub-channel.
std::vector<uint32_t> starts_of(const std::vector<ChannelBlock>& bs) {
  std::vector<uint32_t> out;
  for (const auto& b : bs) out.push_back(b.subs.front());
  return out;
}

// Blocks sit on a fixed grid and need each of their sub-channels. The twelve channels 5500-5720
// hold three 80 MHz blocks but only one of 160 MHz (5500-5640), since the next would run past
// 5720. At 320 MHz the starts are 160 MHz apart and neighbouring blocks overlap; the last is
// 6755-7055, because one from 6915 would pass 7115.
TEST(Candidates, BlocksPerBandAndWidth) {
  const AllowedChannels five = allowed_channels(list_5ghz());
  const AllowedChannels six = allowed_channels(list_6ghz());
  struct Case {
    const char* name;
    const AllowedChannels* allowed;
    const char* band;
    uint32_t width;
    std::vector<uint32_t> starts;
  } cases[] = {
      {"5 GHz 80", &five, "5G", 80, {5180, 5260, 5500, 5580, 5660, 5745, 5825}},
      {"5 GHz 160", &five, "5G", 160, {5180, 5500, 5745}},
      {"5 GHz 40", &five, "5G", 40, {5180, 5220, 5260, 5300, 5500, 5540, 5580, 5620, 5660, 5700,
                                     5745, 5785, 5825, 5865}},
      // Both positions of 320 MHz: centres 6105/6425/6745 and 6265/6585/6905.
      {"6 GHz 320", &six, "6G", 320, {5955, 6115, 6275, 6435, 6595, 6755}},
      {"5 GHz band holds no 6 GHz channel", &six, "5G", 80, {}},
      {"unknown label means above 5924", &six, "7G", 320, {5955, 6115, 6275, 6435, 6595, 6755}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(starts_of(channel_blocks(*c.allowed, c.band, c.width)), c.starts) << c.name;
  }

  // Besides the starts, the centre and the radar flag are checked. The centre lies midway between
  // the first and last sub-channel: (5180 + 5240) / 2 = 5210.
  auto blocks = channel_blocks(five, "5G", 80);
  ASSERT_EQ(blocks.size(), 7u);
  EXPECT_EQ(blocks[0], (ChannelBlock{{5180, 5200, 5220, 5240}, 5210, false}));
  EXPECT_EQ(blocks[1], (ChannelBlock{{5260, 5280, 5300, 5320}, 5290, true}));
  EXPECT_EQ(blocks[6].center, 5855u);
}

// 6195 lies in both 5955-6255 (centre 6105) and 6115-6415 (centre 6265), so the primary frequency
// alone cannot tell which block is in use; center1 decides. 6915 fits only the block around 6905.
TEST(Candidates, ThreeHundredTwentyInEitherPositionIsCurrent) {
  struct Case {
    uint32_t freq;
    uint32_t center1;
  } cases[] = {{6195, 6265}, {6195, 6105}, {6915, 6905}};
  for (const Case& c : cases) {
    Fixture f("6G", c.freq, 320, c.center1, list_6ghz());
    LinkPlan l = f.link();
    std::vector<uint32_t> centres;
    std::vector<uint32_t> current;
    for (const auto& cand : l.candidates) {
      centres.push_back(cand.center1);
      if (cand.current) current.push_back(cand.center1);
    }
    // Candidates come ordered by rank, not by centre, so they are sorted before the comparison.
    std::sort(centres.begin(), centres.end());
    EXPECT_EQ(centres, (std::vector<uint32_t>{6105, 6265, 6425, 6585, 6745, 6905})) << c.center1;
    EXPECT_EQ(current, std::vector<uint32_t>{c.center1});
  }
  // The puncturing advice reads the link's own bins, which the centre lays out.
  Fixture f("6G", 6195, 320, 6265, list_6ghz());
  // With centre 6265 the bins run from 6115 to 6415 and the neighbour falls in the last one; with
  // centre 6105 they would end at 6255 and miss it. One busy bin takes its partner 6395 along, as
  // puncturing at 320 MHz works in 40 MHz pairs.
  f.view.lists["wlan0"] = {bss(6415, -60.0)};
  LinkPlan l = f.link();
  ASSERT_EQ(l.bins.size(), 16u);
  EXPECT_EQ(l.bins.front().freq, 6115u);
  ASSERT_TRUE(l.puncture);
  EXPECT_EQ(l.puncture->punctured_freqs, (std::vector<uint32_t>{6395, 6415}));
}

// Losing 5805 drops the block 5745-5805 and nothing else. The grid does not shift to make up for
// it, so 5825 still starts its own block.
TEST(Candidates, BlockWithAMissingSubChannelIsLeftOut) {
  std::vector<ChannelInfo> list = list_5ghz();
  for (auto& c : list) {
    if (c.freq == 5805) c.disabled = true;
  }
  EXPECT_EQ(starts_of(channel_blocks(allowed_channels(list), "5G", 80)),
            (std::vector<uint32_t>{5180, 5260, 5500, 5580, 5660, 5825}));
}

TEST(Candidates, NoIrChannelsOnlyAsDfsChannels) {
  // An access point may not start on a "no IR" channel; on a DFS channel
  // the availability check lifts that.
  std::vector<ChannelInfo> list = list_5ghz();
  // This marks radar and non-radar channels alike. 5260-5720 survive because they are DFS
  // channels, while 5745 and above have no radar flag and are lost.
  for (auto& c : list) c.no_ir = c.freq >= 5260;
  for (auto& c : list) {
    if (c.freq == 5200) c.no_ir = true;  // one sub-channel takes its block
  }
  EXPECT_EQ(starts_of(channel_blocks(allowed_channels(list), "5G", 80)),
            (std::vector<uint32_t>{5260, 5500, 5580, 5660}));

  // The separate 2.4 GHz block function must follow the same rule: 2462 is not a DFS channel, so
  // its no_ir flag removes it.
  std::vector<ChannelInfo> two = {ch(2412), ch(2437), ch(2462)};
  two[2].no_ir = true;
  EXPECT_EQ(starts_of(channel_blocks_24ghz(allowed_channels(two))), (std::vector<uint32_t>{2412, 2437}));
}

TEST(Candidates, FrequenciesBelowTheirGridMakeNoBlock) {
  // 5164 and 5170 lie below the 5180 grid and 5935 below the 5955 one;
  // aligning them must not wrap around to some other start.
  AllowedChannels five = allowed_channels(std::vector<ChannelInfo>{ch(5164), ch(5170), ch(5180)});
  // 5164 is picked with care: in uint32_t arithmetic 5164 - 5180 wraps to 4294967280, a multiple
  // of 20, so a bare modulo test would take it for a grid point.
  EXPECT_EQ(starts_of(channel_blocks(five, "5G", 20)), (std::vector<uint32_t>{5180}));
  EXPECT_EQ(starts_of(channel_blocks(five, "5G", 80)), (std::vector<uint32_t>{}));
  AllowedChannels six = allowed_channels(std::vector<ChannelInfo>{ch(5935), ch(5955)});
  EXPECT_EQ(starts_of(channel_blocks(six, "6G", 20)), (std::vector<uint32_t>{5955}));

  // The same rule through the whole planner, with 5935 present in the list.
  Fixture f("6G", 5955, 20, 5955, list_6ghz());
  LinkPlan l = f.link();
  for (const auto& c : l.candidates) EXPECT_NE(c.freq, 5935u);
}

// An empty list, a radio without a phy and a phy with no entry in the table each still give a link
// plan and one note, but no candidates. The note shows "?" for the unset phy.
TEST(Candidates, NoChannelList) {
  for (std::optional<std::string> phy : {std::optional<std::string>("phy0"),
                                         std::optional<std::string>()}) {
    Fixture f("5G", 5180, 80, 5210, {});
    f.radio.phy = phy;
    Plan p = f.plan();
    ASSERT_EQ(p.links.size(), 1u);
    EXPECT_TRUE(p.links[0].candidates.empty());
    EXPECT_EQ(p.links[0].recommend, std::nullopt);
    EXPECT_EQ(p.notes, std::vector<std::string>{"wlan0: channel list of " + phy.value_or("?") +
                                                " unavailable, only puncturing is evaluated"});
  }
  Fixture no_entry("5G", 5180, 80, 5210, {});
  no_entry.channels.clear();
  EXPECT_EQ(no_entry.plan().notes.size(), 1u);
}

TEST(Candidates, TwoPointFourGigahertz) {
  std::vector<ChannelInfo> list;
  for (uint32_t f = 2412; f <= 2472; f += 5) list.push_back(ch(f, false, f == 2462));

  // Above 20 MHz the 2.4 GHz band gets a note in place of candidates. That check has to come
  // before the channel list is looked at, which clearing the list below proves.
  Fixture wide("2.4G", 2437, 40, 2447, list);
  Plan p = wide.plan();
  EXPECT_TRUE(p.links[0].candidates.empty());
  EXPECT_EQ(p.notes, std::vector<std::string>{
                         "wlan0: channel advice on 2.4 GHz is only given for 20 MHz channels (1, "
                         "6, 11)"});
  wide.channels.clear();
  EXPECT_EQ(wide.plan().notes, p.notes) << "never the channel-list note on 2.4 GHz above 20 MHz";

  // Of the thirteen listed channels only 1, 6 and 11 are considered, and 11 is disabled. Both
  // scores are 0.0, so frequency sets the order, the current channel gets no precedence, and
  // nothing is recommended.
  Fixture narrow("2.4G", 2437, 20, 2437, list);
  LinkPlan l = narrow.link();
  ASSERT_EQ(l.candidates.size(), 2u) << "2462 is disabled";
  EXPECT_EQ(l.candidates[0], (CandidateChannel{2412, 1, 2412, 20, 0.0, false, 0, false, true,
                                               "0 neighbor BSS"}));
  EXPECT_EQ(l.candidates[1], (CandidateChannel{2437, 6, 2437, 20, 0.0, false, 0, true, true,
                                               "0 neighbor BSS"}));
  EXPECT_EQ(l.recommend, std::nullopt);
}

TEST(Candidates, DfsPenaltyAndReason) {
  std::vector<ChannelInfo> low = list_5ghz();
  low.resize(8);  // 36-64
  Fixture f("5G", 5180, 80, 5210, low);
  // The neighbour on 5280 counts 1.0 and the one on 5300 counts 0.51, so the block scores 1.51 +
  // 0.75 = 2.26. Bins 5260 and 5320 are both empty and the lower becomes the primary. The
  // strongest signal, -47.5, is rounded to -48 in the reason.
  f.view.lists["wlan0"] = {bss(5180, -40.0), bss(5280, -47.5), bss(5300, -70.0)};
  LinkPlan l = f.link();
  // 5180-5240 is current (score 1.0); 5260-5320 carries 1.0 + 0.51 and the
  // DFS penalty.
  const CandidateChannel* dfs = nullptr;
  for (const auto& c : l.candidates) {
    if (c.center1 == 5290) dfs = &c;
  }
  ASSERT_NE(dfs, nullptr);
  EXPECT_TRUE(dfs->dfs);
  EXPECT_DOUBLE_EQ(dfs->score, 1.51 + 0.75);
  EXPECT_EQ(dfs->neighbors, 2u);
  EXPECT_EQ(dfs->freq, 5260u) << "the quietest bin, the lower one on equal loads";
  EXPECT_EQ(dfs->channel, 52u);
  EXPECT_EQ(dfs->reason, "2 neighbor BSS, strongest -48 dBm, DFS (channel availability check required)");

  // The current block pays no penalty, even on a DFS channel.
  Fixture cur("5G", 5280, 80, 5290, list_5ghz());
  for (const auto& c : cur.link().candidates) {
    if (c.center1 == 5290) {
      EXPECT_TRUE(c.current);
      // The current block keeps the radio's own primary, although 5260 is as quiet and lower. The
      // empty block around 5530 shows the bare penalty of 0.75.
      EXPECT_EQ(c.freq, 5280u);
      EXPECT_EQ(c.score, 0.0);
    }
    if (c.center1 == 5530) {
      EXPECT_EQ(c.score, 0.75);
    }
  }
}

// A block other than the current one counts as scanned only if each sub-channel has data at most
// 900 s old. 5260-5320 just pass at the limit, while 5560 alone, at 900.1 s, spoils 5500-5560. The
// current block counts although only 5180 has a survey entry.
TEST(Candidates, ScannedOnlyWithFreshData) {
  Fixture f("5G", 5180, 80, 5210, list_5ghz());
  f.survey_in_use(5180);
  auto& times = f.scan_times["wlan0"];
  for (uint32_t s = 5260; s <= 5320; s += 20) times[s] = f.now - 900.0;  // exactly 900 s old
  for (uint32_t s = 5500; s <= 5560; s += 20) times[s] = f.now - 10.0;
  times[5560] = f.now - 900.1;  // one sub-channel too old
  Plan p = f.plan();
  const LinkPlan& l = p.links[0];
  // Seven blocks fit the list, but only six are kept; 5660 is last in the order and is cut. The
  // note still counts it among the five unscanned ones.
  ASSERT_EQ(l.candidates.size(), 6u);
  // Scanned first (current 5210, then 5290 with its DFS penalty), then the
  // unscanned ones by score (the DFS ones carry the penalty), then frequency.
  EXPECT_EQ(freqs_of(l.candidates),
            (std::vector<uint32_t>{5180, 5260, 5745, 5825, 5500, 5580}));
  EXPECT_TRUE(l.candidates[0].scanned);
  EXPECT_TRUE(l.candidates[1].scanned);
  for (size_t i = 2; i < 6; ++i) {
    EXPECT_FALSE(l.candidates[i].scanned) << i;
    EXPECT_EQ(l.candidates[i].reason, "not scanned in the last 15 min: neighbours unknown");
  }
  EXPECT_EQ(p.notes, std::vector<std::string>{
                         "wlan0 link 2: 5 of 7 candidate channels were not scanned in the last 15 "
                         "min and are not considered; scan to compare them"});

  // An in-use survey entry of a block's channel also counts.
  f.survey_in_use(5745);
  f.survey_in_use(5765);
  f.survey_in_use(5785);
  f.survey_in_use(5805);
  EXPECT_NE(f.plan().notes[0].find("4 of 7"), std::string::npos);

  // Without survey entries everything counts as scanned.
  f.survey.clear();
  Plan all = f.plan();
  EXPECT_TRUE(all.notes.empty());
  for (const auto& c : all.links[0].candidates) EXPECT_TRUE(c.scanned);
}

// Eight channels, 5955-6095, of which four have data: 5955 by survey and three by scan time. The
// two unscanned ones with the highest frequency, 6075 and 6095, fall off the list but stay in the
// note's "4 of 8". Without a link number the note starts with the interface alone.
TEST(Candidates, KeepsSixAndCountsAllInTheNote) {
  std::vector<ChannelInfo> list;
  for (uint32_t f = 5955; f < 5955 + 8 * 20; f += 20) list.push_back(ch(f));
  Fixture f("6G", 5955, 20, 5955, list);
  f.radio.link.reset();
  f.survey_in_use(5955);
  f.scan_times["wlan0"][5975] = f.now;
  f.scan_times["wlan0"][5995] = f.now;
  f.scan_times["wlan0"][6015] = f.now;
  Plan p = f.plan();
  EXPECT_EQ(p.links[0].candidates.size(), 6u);
  EXPECT_EQ(p.notes, std::vector<std::string>{
                         "wlan0: 4 of 8 candidate channels were not scanned in the last 15 min and "
                         "are not considered; scan to compare them"});
  // Equal scores: by frequency, the current one among them.
  EXPECT_EQ(freqs_of(p.links[0].candidates),
            (std::vector<uint32_t>{5955, 5975, 5995, 6015, 6035, 6055}));
}

TEST(Candidates, RecommendOnlyWhenClearlyBetter) {
  // Current 5180 with two strong neighbours (score 2.0), 5200 with one (1.0).
  std::vector<ChannelInfo> list = {ch(5180), ch(5200)};
  Fixture f("5G", 5180, 20, std::nullopt, list);
  f.view.lists["wlan0"] = {bss(5180, -50.0), bss(5180, -55.0), bss(5200, -60.0)};
  LinkPlan planned = f.link();
  EXPECT_EQ(planned.current_score, 2.0);
  ASSERT_TRUE(planned.recommend);
  EXPECT_EQ(planned.recommend->freq, 5200u);
  EXPECT_FALSE(planned.recommend->current);

  // plan_candidates is called directly so that current_score can be set apart from the neighbours.
  // The best candidate scores 1.0 and must win by more than 0.75: a current score of 1.75 is not
  // enough, 1.76 is.
  std::vector<Radio> radios = {f.radio};
  PlanInput in{radios, f.survey, f.scan_times, f.channels, f.now, &f.view};
  const std::vector<ScanBss>& neighbours = f.view.lists["wlan0"];
  struct Case {
    double current_score;
    bool recommended;
  } cases[] = {{1.75, false}, {1.76, true}, {2.0, true}};
  for (const Case& c : cases) {
    LinkPlan link;
    std::vector<std::string> notes;
    plan_candidates(in, CandidateContext{f.radio, 20, 10.0, neighbours, {}, c.current_score}, link,
                    notes);
    ASSERT_EQ(link.candidates.size(), 2u);
    EXPECT_EQ(link.candidates[0].freq, 5200u);
    EXPECT_EQ(link.candidates[0].score, 1.0);
    EXPECT_EQ(link.recommend.has_value(), c.recommended) << c.current_score;
    if (c.recommended) {
      EXPECT_EQ(*link.recommend, link.candidates[0]);
    }
  }
}

TEST(Candidates, ChannelNumberFromTheFirstListEntry) {
  // A disabled entry still names the channel; the later enabled entry for
  // the same frequency is the one that allows it.
  std::vector<ChannelInfo> list = {ch(5180), ch(5200, false, true), ch(5200)};
  // ch() gives both 5200 entries channel 40, so the odd number 99 shows which entry was read. The
  // duplicate must not yield a second candidate either.
  list[1].channel = 99;
  Fixture f("5G", 5180, 20, 5180, list);
  LinkPlan l = f.link();
  ASSERT_EQ(l.candidates.size(), 2u);
  EXPECT_EQ(l.candidates[1].freq, 5200u);
  EXPECT_EQ(l.candidates[1].channel, 99u);
}

// Without a band only the three 160 MHz blocks at 5 GHz are offered, though the list also holds 6
// GHz channels. The default is used for planning only; the reported band stays unset.
TEST(Candidates, BandDefaultsToFiveGigahertz) {
  std::vector<ChannelInfo> list = list_5ghz();
  auto six = list_6ghz();
  list.insert(list.end(), six.begin(), six.end());
  Fixture f("5G", 5180, 160, 5250, list);
  f.radio.band.reset();
  LinkPlan l = f.link();
  EXPECT_EQ(l.band, std::nullopt);
  ASSERT_EQ(l.candidates.size(), 3u);
  for (const auto& c : l.candidates) EXPECT_LT(c.center1, 5925u);
}

}  // namespace
}  // namespace corvane
