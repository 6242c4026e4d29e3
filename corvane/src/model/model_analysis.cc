/*
 * Renders the channel plan and airtime records as JSON, with one write_json overload per record
 * type. Each overload opens an object, hands the fields to the writer in a fixed order and closes
 * the object, so the two calls must stay paired. Nested records, such as the links of a Plan or
 * the bins and candidates of a LinkPlan, are passed whole to the same member call as plain
 * numbers. No value is computed, rounded or checked on the way, so the output is as consistent as
 * the record it came from.
 */
#include "model_analysis.h"

namespace corvane {

void write_json(JsonWriter& w, const NeighbourSummary& s) {
  w.begin_object();
  w.member("freq", s.freq);
  w.member("neighbors", s.neighbors);
  w.member("strongest", s.strongest);
  w.member("load", s.load);
  w.member("busy", s.busy);
  w.member("primary", s.primary);
  w.end_object();
}

void write_json(JsonWriter& w, const PunctureAdvice& p) {
  w.begin_object();
  w.member("bitmap", p.bitmap);
  // Taken from the record as text, not derived from bitmap here, so whoever fills the record keeps
  // the two in step.
  w.member("bitmap_hex", p.bitmap_hex);
  w.member("clear_before_mhz", p.clear_before_mhz);
  w.member("clear_after_mhz", p.clear_after_mhz);
  w.member("gain_mhz", p.gain_mhz);
  w.member("punctured_freqs", p.punctured_freqs);
  w.end_object();
}

void write_json(JsonWriter& w, const CandidateChannel& c) {
  w.begin_object();
  w.member("freq", c.freq);
  w.member("channel", c.channel);
  w.member("center1", c.center1);
  w.member("width", c.width);
  w.member("score", c.score);
  w.member("dfs", c.dfs);
  w.member("neighbors", c.neighbors);
  w.member("current", c.current);
  w.member("scanned", c.scanned);
  w.member("reason", c.reason);
  w.end_object();
}

void write_json(JsonWriter& w, const LinkPlan& l) {
  w.begin_object();
  w.member("iface", l.iface);
  w.member("link", l.link);
  w.member("band", l.band);
  w.member("freq", l.freq);
  w.member("channel", l.channel);
  w.member("width", l.width);
  w.member("center1", l.center1);
  w.member("bins", l.bins);
  w.member("clear_mhz", l.clear_mhz);
  w.member("current_score", l.current_score);
  w.member("puncture", l.puncture);
  w.member("puncture_note", l.puncture_note);
  w.member("candidates", l.candidates);
  w.member("recommend", l.recommend);
  w.end_object();
}

void write_json(JsonWriter& w, const Plan& p) {
  w.begin_object();
  w.member("ts", p.ts);
  w.member("scan_age_s", p.scan_age_s);
  w.member("notes", p.notes);
  w.member("links", p.links);
  w.end_object();
}

void write_json(JsonWriter& w, const AirtimeRow& r) {
  w.begin_object();
  w.member("mac", r.mac);
  w.member("iface", r.iface);
  w.member("share_pct", r.share_pct);
  w.member("mbps", r.mbps);
  w.member("efficiency", r.efficiency);
  w.member("weight", r.weight);
  w.member("suggested", r.suggested);
  w.member("hog", r.hog);
  w.member("throttled", r.throttled);
  w.member("reason", r.reason);
  w.end_object();
}

}  // namespace corvane
