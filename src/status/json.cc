#include "status/json.h"

#include <cmath>

#include "core/json/writer.h"

namespace loadwarden::status {

namespace {

class Out {
 public:
  json::Writer w;

  void key(std::string_view k) { w.key(k); }
  void text(std::string_view k, std::string_view v) {
    w.key(k);
    w.string(v);
  }
  void flag(std::string_view k, bool v) {
    w.key(k);
    w.boolean(v);
  }
  void integer(std::string_view k, int64_t v) {
    w.key(k);
    w.integer(v);
  }
  void amperes(double v) {
    if (!std::isfinite(v)) return w.null();
    const double rounded = std::round(v * 100) / 100;
    w.number(rounded == 0 ? 0.0 : rounded);  // no "-0"
  }
  void amperes(std::string_view k, double v) {
    w.key(k);
    amperes(v);
  }
  void amperes(std::string_view k, const std::optional<double>& v) {
    w.key(k);
    if (v) {
      amperes(*v);
    } else {
      w.null();
    }
  }
  void phases(std::string_view k, const MaybePhases& v) {
    w.key(k);
    w.beginArray();
    for (const auto& x : v) {
      if (x) {
        amperes(*x);
      } else {
        w.null();
      }
    }
    w.endArray();
  }
  void time(std::string_view k, const std::optional<Timestamp>& t) {
    w.key(k);
    if (!t || t->isZero()) return w.null();
    auto text = t->inOffset(0).rfc3339();
    if (text) {
      w.string(*text);
    } else {
      w.null();
    }
  }
  void fusePhases(std::string_view k, const std::array<FusePhase, 3>& phases) {
    w.key(k);
    w.beginArray();
    for (const FusePhase& p : phases) {
      w.beginObject();
      amperes("max", p.Max);
      amperes("load", p.Load);
      amperes("planned", p.Planned);
      amperes("headroom", p.Headroom);
      flag("binding", p.Binding);
      w.endObject();
    }
    w.endArray();
  }
  void failures(const std::optional<Failures>& f) {
    w.key("failing");
    if (!f) return w.null();
    w.beginObject();
    integer("count", f->Count);
    time("retryAt", f->RetryAt);
    text("error", f->Error);
    w.endObject();
  }
};

}  // namespace

std::string ToJson(const Site& site) {
  Out o;
  json::Writer& w = o.w;
  w.beginObject();

  o.key("site");
  w.beginObject();
  o.text("id", site.Id);
  o.text("strategy", site.Strategy);
  o.key("pollingIntervalSeconds");
  w.number(site.PollingIntervalSeconds);
  o.flag("dryRun", site.DryRun);
  w.endObject();

  o.time("generated", site.Generated);

  o.key("cycle");
  if (site.LastCycle) {
    w.beginObject();
    o.time("started", site.LastCycle->Started);
    o.key("durationSeconds");
    w.number(std::round(site.LastCycle->DurationSeconds * 1e4) / 1e4);
    o.text("result", OutcomeName(site.LastCycle->Result));
    o.text("error", site.LastCycle->Error);
    w.endObject();
  } else {
    w.null();
  }

  const MainMeter& m = site.Main;
  o.key("mainMeter");
  w.beginObject();
  o.text("id", m.Id);
  o.text("name", m.Name);
  o.text("status", MeterStatusName(m.Status));
  o.phases("current", m.Current);
  o.time("lastReading", m.LastReading);
  o.time("silentSince", m.SilentSince);
  o.text("error", m.Error);
  w.endObject();

  o.key("grid");
  w.beginObject();
  o.amperes("limit", site.GridConnection.Limit);
  o.fusePhases("phases", site.GridConnection.Phases);
  w.endObject();

  o.key("nodes");
  w.beginArray();
  for (const Node& n : site.Nodes) {
    w.beginObject();
    o.text("id", n.Id);
    o.text("name", n.Name);
    o.text("parent", n.Parent);
    o.integer("depth", n.Depth);
    o.text("driver", n.Driver);
    o.text("kind", NodeKindName(n.Kind));
    o.flag("measured", n.Measured);
    o.fusePhases("phases", n.Phases);
    w.endObject();
  }
  w.endArray();

  o.key("chargers");
  w.beginArray();
  for (const Charger& c : site.Chargers) {
    w.beginObject();
    o.text("id", c.Id);
    o.text("name", c.Name);
    o.text("parent", c.Parent);
    o.text("driver", c.Driver);
    o.text("car", CarStateName(c.Car));
    o.phases("target", c.Target);
    o.phases("drawn", c.Drawn);
    o.amperes("requested", c.Requested);
    o.amperes("max", c.Max);
    o.amperes("min", c.Min);
    o.key("sitePhases");
    w.beginArray();
    for (int s : c.SitePhase) w.integer(s);
    w.endArray();
    o.text("limitedBy", LimiterName(c.LimitedBy));
    o.text("limitNode", c.LimitNode);
    o.text("limitNodeName", c.LimitNodeName);
    o.integer("limitSitePhase", c.LimitSitePhase);
    o.text("idTag", c.IdTag);
    o.key("lastWrite");
    if (c.LastWrite) {
      w.beginObject();
      o.time("at", c.LastWrite->At);
      o.flag("ok", c.LastWrite->Ok);
      o.text("error", c.LastWrite->Error);
      w.endObject();
    } else {
      w.null();
    }
    o.failures(c.Failing);
    w.endObject();
  }
  w.endArray();

  o.key("devices");
  w.beginArray();
  for (const Meter& d : site.Meters) {
    w.beginObject();
    o.text("id", d.Id);
    o.text("name", d.Name);
    o.text("driver", d.Driver);
    o.text("kind", NodeKindName(d.Kind));
    o.phases("current", d.Current);
    o.key("powerW");
    if (d.PowerW && std::isfinite(*d.PowerW)) {
      w.number(std::round(*d.PowerW * 10) / 10);
    } else {
      w.null();
    }
    o.time("readingAt", d.ReadingAt);
    o.failures(d.Failing);
    w.endObject();
  }
  w.endArray();

  o.key("log");
  w.beginArray();
  for (const LogLine& l : site.Log) {
    w.beginObject();
    o.time("at", l.At);
    o.text("level", l.Level);
    o.text("message", l.Message);
    o.text("deviceId", l.DeviceId);
    o.text("error", l.Error);
    w.endObject();
  }
  w.endArray();

  w.endObject();
  auto text = std::move(w).finish();
  // Every number is finite and every time within range by now; should the
  // writer refuse anyway, an honest error beats a broken page.
  if (!text) return R"({"error":"the status could not be written"})";
  return *text;
}

}  // namespace loadwarden::status
