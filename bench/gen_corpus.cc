// Writes a deterministic corpus of FTN type 2+ echomail packets for the toss-speed benchmark.
//
// The packet writer here is deliberately independent of the program's own code: the corpus is
// an outside source of input. Every message is echomail of one of --areas areas, with MSGID,
// PID, TID, a body of 300 to 3000 bytes, tearline, Origin, SEEN-BY and PATH lines; a share of
// the messages are replies (REPLY kludge pointing at an earlier MSGID of the same area) and a
// share are exact repeats of an earlier message of the same area (dupes). The same seed gives
// the same bytes. Besides the packets it writes "corpus.info" with the expected counts.
//
//   gen_corpus --out DIR [--areas N] [--messages M] [--grouped | --interleaved]
//              [--dupes PERCENT] [--replies PERCENT] [--seed S] [--per-packet K]
//              [--from Z:N/F] [--to Z:N/F] [--password PW]

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Address {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
};

struct Options {
  std::string outDir;
  uint32_t areas = 50;
  uint32_t messages = 10000;
  bool grouped = false;
  uint32_t dupePercent = 2;
  uint32_t replyPercent = 40;
  uint64_t seed = 1;
  uint32_t perPacket = 1000;
  Address from{2, 5020, 1, 0};
  Address to{2, 5020, 9999, 0};
  std::string password = "BENCHPW";
};

// splitmix64: fully specified, so the corpus is the same with every standard library.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi]; the modulo bias is irrelevant for a corpus.
  uint32_t range(uint32_t lo, uint32_t hi) {
    return lo + static_cast<uint32_t>(next() % (uint64_t{hi} - lo + 1));
  }
  bool percent(uint32_t p) { return range(0, 99) < p; }

 private:
  uint64_t state_;
};

constexpr std::array<std::string_view, 64> kWords = {
    "the",     "node",    "packet",   "mail",    "echo",    "area",      "tosser",    "modem",
    "link",    "uplink",  "message",  "reply",   "network", "fidonet",   "sysop",     "point",
    "bundle",  "archive", "session",  "mailer",  "config",  "option",    "hub",       "region",
    "zone",    "net",     "about",    "which",   "there",   "would",     "could",     "should",
    "really",  "think",   "problem",  "version", "release", "upgrade",   "disk",      "memory",
    "thanks",  "answer",  "question", "night",   "morning", "weekend",   "yesterday", "today",
    "because", "however", "perhaps",  "always",  "never",   "sometimes", "nodelist",  "routing",
    "crash",   "hold",    "direct",   "poll",    "freq",    "binkley",   "squish",    "base"};

constexpr std::array<std::string_view, 16> kNames = {
    "Ivan Petrov",     "Anna Smirnova",    "Oleg Kuznetsov", "Maria Ivanova",
    "Pavel Sokolov",   "Elena Popova",     "Sergey Lebedev", "Olga Kozlova",
    "Dmitry Novikov",  "Tatiana Morozova", "Alexey Volkov",  "Irina Pavlova",
    "Nikolai Fedorov", "Svetlana Orlova",  "Andrei Zaitsev", "Natalia Belova"};

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One generated message: everything needed to write its packed form.
struct Message {
  uint32_t area = 0;
  Address origin;  // the originating system (MSGID address, Origin line)
  std::string date;
  std::string toName, fromName, subject;
  std::string text;   // AREA line, kludges, body, tearline, Origin, SEEN-BY, PATH
  std::string msgid;  // "zone:net/node serial", kept for replies
  bool dupe = false;
};

std::string addressText(const Address& a) {
  std::string s =
      std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
  if (a.point != 0) s += "." + std::to_string(a.point);
  return s;
}

std::optional<Address> parseAddress(std::string_view text) {
  Address a;
  unsigned zone = 0, net = 0, node = 0, point = 0;
  int n = std::sscanf(std::string(text).c_str(), "%u:%u/%u.%u", &zone, &net, &node, &point);
  if (n < 3) return std::nullopt;
  a.zone = static_cast<uint16_t>(zone);
  a.net = static_cast<uint16_t>(net);
  a.node = static_cast<uint16_t>(node);
  a.point = static_cast<uint16_t>(n == 4 ? point : 0);
  return a;
}

std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

std::string areaTag(uint32_t area) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "BENCH.AREA.%04u", area + 1);
  return buf;
}

// "DD Mon YY  HH:MM:SS", minutes after 1 Jan 2024 00:00 (every month taken as 28 days, which
// keeps the dates valid and the arithmetic trivial).
std::string dateText(uint32_t minutes) {
  uint32_t sec = (minutes * 7) % 60, min = minutes % 60, hour = (minutes / 60) % 24;
  uint32_t days = minutes / (60 * 24);
  uint32_t day = days % 28 + 1, month = (days / 28) % 12, year = (24 + days / (28 * 12)) % 100;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02u %s %02u  %02u:%02u:%02u", day, kMonths[month].data(), year,
                hour, min, sec);
  return buf;
}

std::string words(Random& rng, uint32_t count) {
  std::string s;
  for (uint32_t i = 0; i < count; ++i) {
    if (i) s += ' ';
    s += kWords[rng.range(0, kWords.size() - 1)];
  }
  return s;
}

// Body lines of words, each line at most about 75 characters, CR-terminated, about `size` bytes.
std::string body(Random& rng, uint32_t size) {
  std::string s;
  std::string line;
  for (;;) {
    std::string_view w = kWords[rng.range(0, kWords.size() - 1)];
    if (s.size() + line.size() + w.size() + 2 > size) break;
    if (line.size() + w.size() + 1 > 75) {
      s += line + '\r';
      line.clear();
      if (rng.percent(12)) s += '\r';  // paragraph break
    }
    if (!line.empty()) line += ' ';
    line += w;
  }
  if (!line.empty()) s += line + '\r';
  return s;
}

// SEEN-BY and PATH: several nodes of the originator's net and of the uplink's net, 2-D, the
// net repeated only when it changes, lines kept below 80 characters.
std::string netNodeLines(std::string_view keyword,
                         std::vector<std::pair<uint16_t, uint16_t>> nodes) {
  std::string out, line = std::string(keyword);
  uint16_t lastNet = 0;
  for (const auto& [net, node] : nodes) {
    std::string item =
        (net == lastNet ? std::to_string(node) : std::to_string(net) + "/" + std::to_string(node));
    if (line.size() + 1 + item.size() > 78) {
      out += line + '\r';
      line = std::string(keyword);
      item = std::to_string(net) + "/" + std::to_string(node);
    }
    line += ' ' + item;
    lastNet = net;
  }
  return out + line + '\r';
}

Message makeMessage(Random& rng, const Options& opt, uint32_t index, uint32_t area,
                    const std::string* replyTo) {
  Message m;
  m.area = area;
  m.origin = Address{2, static_cast<uint16_t>(rng.range(5000, 5099)),
                     static_cast<uint16_t>(rng.range(1, 400)), 0};
  if (rng.percent(15)) m.origin.point = static_cast<uint16_t>(rng.range(1, 20));
  m.date = dateText(index * 3 + rng.range(0, 2));
  m.fromName = kNames[rng.range(0, kNames.size() - 1)];
  m.toName = replyTo ? std::string(kNames[rng.range(0, kNames.size() - 1)]) : "All";
  std::string subj = words(rng, rng.range(2, 6));
  m.subject = (replyTo ? "Re: " : "") + subj;
  m.subject.resize(std::min<size_t>(m.subject.size(), 71));

  // The serial is unique over the whole corpus: a seed-dependent base plus the message number.
  uint32_t serial = static_cast<uint32_t>(opt.seed * 0x01000193u) + index * 0x10u + 0x10000000u;
  m.msgid = addressText(m.origin) + " " + hex8(serial);

  std::string& t = m.text;
  t += "AREA:" + areaTag(area) + "\r";
  t += "\001MSGID: " + m.msgid + "\r";
  if (replyTo) t += "\001REPLY: " + *replyTo + "\r";
  t += "\001PID: BenchEd 1.0\r";
  t += "\001TID: BenchGen 1.0\r";
  if (rng.percent(30)) t += "\001CHRS: CP866 2\r";
  // The body proper (quote, text, tearline, Origin line) is 300 to 3000 bytes.
  std::string tail = "\r--- BenchEd 1.0\r * Origin: Bench node " + std::to_string(m.origin.node) +
                     " (" + addressText(m.origin) + ")\r";
  std::string quote;
  if (replyTo) quote = " " + std::string(m.toName.substr(0, 1)) + "> " + words(rng, 8) + "\r\r";
  uint32_t size = rng.range(300, 3000);
  t += quote;
  t += body(rng, size - static_cast<uint32_t>(quote.size() + tail.size()));
  t += tail;

  // SEEN-BY: the originator's boss node, a few nodes of its net and of nets along the way, the
  // uplink; sorted by net then node as real tossers write them. Never our own address.
  std::vector<std::pair<uint16_t, uint16_t>> seen;
  seen.emplace_back(m.origin.net, m.origin.node);
  uint32_t extra = rng.range(4, 14);
  for (uint32_t i = 0; i < extra; ++i) {
    uint16_t net = static_cast<uint16_t>(rng.percent(50) ? m.origin.net : rng.range(5000, 5099));
    seen.emplace_back(net, static_cast<uint16_t>(rng.range(1, 400)));
  }
  seen.emplace_back(opt.from.net, opt.from.node);
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  std::erase(seen, std::pair<uint16_t, uint16_t>{opt.to.net, opt.to.node});
  t += netNodeLines("SEEN-BY:", seen);

  // PATH: originator, one to three hubs, the uplink.
  std::vector<std::pair<uint16_t, uint16_t>> path;
  path.emplace_back(m.origin.net, m.origin.node);
  uint32_t hops = rng.range(1, 3);
  for (uint32_t i = 0; i < hops; ++i)
    path.emplace_back(static_cast<uint16_t>(rng.range(5000, 5099)),
                      static_cast<uint16_t>(rng.range(1, 50)));
  path.emplace_back(opt.from.net, opt.from.node);
  std::erase(path, std::pair<uint16_t, uint16_t>{opt.to.net, opt.to.node});
  t += netNodeLines("\001PATH:", path);
  return m;
}

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// The 58-byte type 2+ packet header.
std::string packetHeader(const Options& opt, uint32_t packetNo) {
  std::string h;
  uint32_t minute = packetNo;
  put16(h, opt.from.node);             // 0 origNode
  put16(h, opt.to.node);               // 2 destNode
  put16(h, 2024);                      // 4 year
  put16(h, 0);                         // 6 month, 0-11
  put16(h, 1 + (minute / 1440) % 28);  // 8 day
  put16(h, (minute / 60) % 24);        // 10 hour
  put16(h, minute % 60);               // 12 minute
  put16(h, 0);                         // 14 second
  put16(h, 0);                         // 16 baud
  put16(h, 2);                         // 18 packet version
  put16(h, opt.from.net);              // 20 origNet
  put16(h, opt.to.net);                // 22 destNet
  h += static_cast<char>(0xFE);        // 24 product code low
  h += static_cast<char>(0);           // 25 revision major
  std::string pw = opt.password.substr(0, 8);
  pw.resize(8, '\0');
  h += pw;                    // 26 password
  put16(h, opt.from.zone);    // 34 origZone
  put16(h, opt.to.zone);      // 36 destZone
  put16(h, opt.from.net);     // 38 auxNet
  put16(h, 0x0100);           // 40 capability word, swapped
  h += static_cast<char>(0);  // 42 product code high
  h += static_cast<char>(1);  // 43 revision minor
  put16(h, 0x0001);           // 44 capability word
  put16(h, opt.from.zone);    // 46 origZone
  put16(h, opt.to.zone);      // 48 destZone
  put16(h, opt.from.point);   // 50 origPoint
  put16(h, opt.to.point);     // 52 destPoint
  h.append(4, '\0');          // 54 product data
  if (h.size() != 58) throw std::logic_error("packet header is not 58 bytes");
  return h;
}

void appendPacked(std::string& out, const Options& opt, const Message& m) {
  put16(out, 2);
  put16(out, m.origin.point ? opt.from.node : m.origin.node);
  put16(out, opt.to.node);
  put16(out, m.origin.point ? opt.from.net : m.origin.net);
  put16(out, opt.to.net);
  put16(out, 0);  // attributes
  put16(out, 0);  // cost
  out += m.date;
  out += '\0';
  out += m.toName;
  out += '\0';
  out += m.fromName;
  out += '\0';
  out += m.subject;
  out += '\0';
  out += m.text;
  out += '\0';
}

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "gen_corpus: " << why << "\n"
            << "usage: gen_corpus --out DIR [--areas N] [--messages M] [--grouped|--interleaved]\n"
               "       [--dupes PERCENT] [--replies PERCENT] [--seed S] [--per-packet K]\n"
               "       [--from Z:N/F] [--to Z:N/F] [--password PW]\n";
  std::exit(2);
}

uint64_t number(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) usage("not a number: " + std::string(s));
  return v;
}

Options parseOptions(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--out")
      opt.outDir = value();
    else if (a == "--areas")
      opt.areas = static_cast<uint32_t>(number(value()));
    else if (a == "--messages")
      opt.messages = static_cast<uint32_t>(number(value()));
    else if (a == "--grouped")
      opt.grouped = true;
    else if (a == "--interleaved")
      opt.grouped = false;
    else if (a == "--dupes")
      opt.dupePercent = static_cast<uint32_t>(number(value()));
    else if (a == "--replies")
      opt.replyPercent = static_cast<uint32_t>(number(value()));
    else if (a == "--seed")
      opt.seed = number(value());
    else if (a == "--per-packet")
      opt.perPacket = static_cast<uint32_t>(number(value()));
    else if (a == "--password")
      opt.password = value();
    else if (a == "--from" || a == "--to") {
      auto addr = parseAddress(value());
      if (!addr) usage("bad address for " + std::string(a));
      (a == "--from" ? opt.from : opt.to) = *addr;
    } else
      usage("unknown option " + std::string(a));
  }
  if (opt.outDir.empty()) usage("--out is required");
  if (opt.areas == 0 || opt.areas > 9999) usage("--areas must be 1..9999");
  if (opt.perPacket == 0) usage("--per-packet must be at least 1");
  if (opt.dupePercent > 100 || opt.replyPercent > 100) usage("percentages are 0..100");
  return opt;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseOptions(argc, argv);
  Random rng(opt.seed * 0x2545F4914F6CDD1Dull + 1);

  // Messages in arrival order. Each area remembers its recent originals (for dupes) and recent
  // MSGIDs (for replies); a dupe repeats one of the last 500 originals of its area, so a
  // duplicate ring of 1000 per area always still holds it.
  constexpr size_t kRecent = 500;
  std::vector<Message> originals;
  originals.reserve(opt.messages);
  std::vector<std::vector<uint32_t>> recent(opt.areas);  // indexes into originals
  std::vector<uint32_t> order;                           // indexes into originals, with repeats
  order.reserve(opt.messages);
  std::vector<uint32_t> perArea(opt.areas), uniquePerArea(opt.areas);
  uint32_t dupes = 0, replies = 0;
  for (uint32_t i = 0; i < opt.messages; ++i) {
    uint32_t area = rng.range(0, opt.areas - 1);
    auto& mine = recent[area];
    if (!mine.empty() && rng.percent(opt.dupePercent)) {
      order.push_back(mine[rng.range(0, static_cast<uint32_t>(mine.size()) - 1)]);
      ++dupes;
      ++perArea[area];
      continue;
    }
    const std::string* replyTo = nullptr;
    if (!mine.empty() && rng.percent(opt.replyPercent)) {
      replyTo = &originals[mine[rng.range(0, static_cast<uint32_t>(mine.size()) - 1)]].msgid;
      ++replies;
    }
    originals.push_back(makeMessage(rng, opt, i, area, replyTo));
    uint32_t idx = static_cast<uint32_t>(originals.size() - 1);
    order.push_back(idx);
    mine.push_back(idx);
    if (mine.size() > kRecent) mine.erase(mine.begin());
    ++perArea[area];
    ++uniquePerArea[area];
  }
  // Grouped: the same messages, area by area, each area's messages in arrival order (so every
  // dupe still follows its original).
  if (opt.grouped)
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return originals[a].area < originals[b].area; });

  std::filesystem::create_directories(opt.outDir);
  for (const auto& e : std::filesystem::directory_iterator(opt.outDir))
    if (e.path().extension() == ".pkt") std::filesystem::remove(e.path());

  // Packet files get increasing modification times two seconds apart (DOS time stamps have a
  // resolution of two seconds), so tossers that take the oldest packet first read them in the
  // order written.
  auto mtime = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  uint64_t totalBytes = 0;
  uint32_t packets = 0;
  for (size_t first = 0; first < order.size() || (first == 0 && order.empty());
       first += opt.perPacket) {
    std::string pkt = packetHeader(opt, packets);
    size_t last = std::min(order.size(), first + opt.perPacket);
    for (size_t k = first; k < last; ++k) appendPacked(pkt, opt, originals[order[k]]);
    put16(pkt, 0);
    char name[32];
    std::snprintf(name, sizeof name, "%08x.pkt", 0x0b000000u + packets);
    std::filesystem::path path = std::filesystem::path(opt.outDir) / name;
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(pkt.data(), static_cast<std::streamsize>(pkt.size()));
    f.close();
    if (!f) {
      std::cerr << "gen_corpus: cannot write " << path << "\n";
      return 1;
    }
    std::filesystem::last_write_time(path, mtime + std::chrono::seconds(2 * packets));
    totalBytes += pkt.size();
    ++packets;
    if (order.empty()) break;
  }

  std::ofstream info(std::filesystem::path(opt.outDir) / "corpus.info", std::ios::trunc);
  info << "messages=" << opt.messages << "\nunique=" << originals.size() << "\ndupes=" << dupes
       << "\nreplies=" << replies << "\nareas=" << opt.areas << "\npackets=" << packets
       << "\nbytes=" << totalBytes << "\norder=" << (opt.grouped ? "grouped" : "interleaved")
       << "\nseed=" << opt.seed << "\nfrom=" << addressText(opt.from)
       << "\nto=" << addressText(opt.to) << "\npassword=" << opt.password << "\n";
  for (uint32_t a = 0; a < opt.areas; ++a)
    info << "area " << areaTag(a) << " " << perArea[a] << " " << uniquePerArea[a] << "\n";
  if (!info) {
    std::cerr << "gen_corpus: cannot write corpus.info\n";
    return 1;
  }
  std::cout << "gen_corpus: " << opt.messages << " messages (" << originals.size() << " unique, "
            << dupes << " dupes, " << replies << " replies) in " << opt.areas << " areas, "
            << packets << " packets, " << totalBytes << " bytes -> " << opt.outDir << "\n";
  return 0;
}
