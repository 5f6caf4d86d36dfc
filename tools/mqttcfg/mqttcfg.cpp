/*
 * Converts the MQTT configuration between its line-based text and the binary item. Build parses
 * the text into Broker records, then lays out a header, fixed-size broker records, a pool of
 * strings and an area of 4-byte-aligned images, with the records pointing into the last two by
 * offset. Show walks the same layout back into text, plus the certificate and add-on files. The
 * two share the field offsets and the row format of the publish/subscribe table, so a change on
 * one side needs the matching change on the other.
 */
#include "tools/mqttcfg/mqttcfg.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "comm/mqtt/mqtt.h"
#include "tools/proglink/link.h"

namespace mqttcfg_tool {

using namespace mqttcfg;

namespace {

// Little-endian; bits above 16 are dropped, so a value must be range-checked before it gets here.
// The buffer must already reach past at + 1, as nothing here grows it.
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }
// The top byte is widened to uint32_t before the shift, since 0x80 or more shifted by 24 does not
// fit a signed int. Indexing is unchecked, so the caller must prove the range first.
uint32_t Get32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// What the lines after one "broker" line have set so far. The defaults apply when the text leaves
// a line out: port 1883, keepalive 60, role pubsub, clean yes, version 3.1.1.
struct Broker {
  std::string name, host, clientId, user, password, willTopic, willPayload, ns, group, node;
  // ca, cert, key and addon hold the bytes of the files, not their names. table collects text
  // rows, one per publish, subscribe or refused line.
  std::string ca, cert, key, keyPass, tlsVersion, addon, table;
  // number 0xFFFF means none was given and the broker's position is used; given numbers end at
  // 255, so the mark cannot clash with one. A nonzero clientRef takes precedence over clientId.
  uint32_t number = 0xFFFF, port = 1883, keepAlive = 60, role = 1, willQos = 0, hostRef = 0, clientRef = 0;
  // addrKind tells the address form: 1 IPv4, 2 host name, 3 host-register, 4 host-text. death
  // selects the ndeath form of the will and is set only together with will.
  uint8_t addrKind = 1, clean = 1, will = 0, willRetain = 0, death = 0, tls = 0, v311 = 1;
  uint32_t ipv4 = 0;
  uint32_t pubs = 0, subs = 0;
};

bool ReadFileBytes(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Width stored in the table rows: 16 for the word areas, 1 for anything else, in either letter
// case. %SR1 yields 16 while %S1 yields 1.
uint32_t RegBits(const std::string& text) {
  std::string u;
  for (char c : text) u += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* p : {"%SR", "%AI", "%AQ", "%R"})
    if (u.rfind(p, 0) == 0) return 16;
  return 1;
}

// "%R1" for a bit address the register areas name, else the number.
std::string RegText(uint32_t a) {
  struct Area {
    const char* prefix;
    uint32_t base, step, count;
  };
  // The ranges do not overlap, so the order of the rows does not matter. 32784 is one 16-bit step
  // past the %R base and numbering starts at 1, so it becomes %R2; 32785 falls inside a register
  // and stays a number.
  static const Area kAreas[] = {{"%AI", 16384, 16, 512}, {"%AQ", 24576, 16, 512}, {"%R", 32768, 16, 50240},
                                {"%I", 8192, 1, 2048},   {"%Q", 10240, 1, 2048},  {"%S", 1536, 1, 256},
                                {"%M", 0x1001C000, 1, 16384}, {"%T", 0x10008000, 1, 16384},
                                {"%SR", 3072, 16, 192}};
  for (const Area& r : kAreas)
    if (a >= r.base && a < r.base + r.step * r.count && (a - r.base) % r.step == 0)
      return r.prefix + std::to_string((a - r.base) / r.step + 1);
  return std::to_string(a);
}

// Splitting is on whitespace without quoting, so a name, topic, payload or password in the text
// cannot contain a space.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  std::string s;
  while (in >> s) w.push_back(s);
  return w;
}

}  // namespace

bool Build(const std::string& text, const std::string& folder, const std::string& addonOverride, Bytes* item,
           std::string* error, const std::string& addonFolder) {
  uint32_t statusRef = 0, enableRef = 0;
  std::vector<Broker> brokers;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  // Returns false so that a parse error can be reported and left in one return statement. lineNo
  // counts blank and comment lines too, matching what an editor shows.
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  auto file = [&](const std::string& name, std::string* out) {
    const std::string path = !name.empty() && name[0] == '/' ? name : folder + "/" + name;
    return ReadFileBytes(path, out);
  };
  auto reg = [&](const std::string& t, uint32_t* a) { return proglink::ParseRegister(t, a); };
  while (std::getline(in, line)) {
    ++lineNo;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::vector<std::string> w = Words(line);
    if (w.empty()) continue;
    const std::string& key = w[0];
    // Reads the trailing options of a line from word "from" on. A null pointer marks an option the
    // line does not take, so "every" on a will or "retain" on a subscribe fails. ++i consumes the
    // value word; a qos value must be the single digit 0, 1 or 2.
    auto options = [&](size_t from, uint32_t* qos, uint8_t* retain, uint32_t* every) {
      for (size_t i = from; i < w.size(); ++i) {
        if (w[i] == "retain" && retain) {
          *retain = 1;
        } else if (w[i] == "qos" && qos && i + 1 < w.size() && w[i + 1].size() == 1 && w[i + 1][0] >= '0' &&
                   w[i + 1][0] <= '2') {
          *qos = static_cast<uint32_t>(w[++i][0] - '0');
        } else if (w[i] == "every" && every && i + 1 < w.size()) {
          *every = static_cast<uint32_t>(std::stoul(w[++i]));
        } else {
          return false;
        }
      }
      return true;
    };
    // status and enable belong to the whole item and are handled ahead of the broker check, so
    // they may stand before or between brokers.
    if (key == "status" && w.size() == 2) {
      if (!reg(w[1], &statusRef)) return fail("\"" + w[1] + "\" is not a register");
      continue;
    }
    if (key == "enable" && w.size() == 2) {
      if (!reg(w[1], &enableRef)) return fail("\"" + w[1] + "\" is not a register");
      continue;
    }
    if (key == "broker" && w.size() == 2) {
      if (brokers.size() == 8) return fail("at most 8 brokers");
      brokers.emplace_back();
      brokers.back().name = w[1];
      continue;
    }
    if (brokers.empty()) return fail("\"" + key + "\" belongs to a broker: start with \"broker NAME\"");
    // Taken afresh for the current line, because emplace_back may move the vector's elements and
    // leave an older reference dangling.
    Broker& b = brokers.back();
    // std::stoul throws on a word that does not start with a number or is too large, and the
    // handler turns that into a line error. The stoul in options is covered too, since its calls
    // are inside this block.
    try {
      if (key == "number" && w.size() == 2) {
        b.number = static_cast<uint32_t>(std::stoul(w[1]));
        if (b.number > 255) return fail("a connection number is 0..255");
      } else if (key == "host" && w.size() == 2) {
        unsigned o[4];
        char tail = 0;
        if (std::sscanf(w[1].c_str(), "%u.%u.%u.%u%c", &o[0], &o[1], &o[2], &o[3], &tail) == 4 && o[0] < 256 &&
            o[1] < 256 && o[2] < 256 && o[3] < 256) {
          b.addrKind = 1;
          b.ipv4 = (o[0] << 24) | (o[1] << 16) | (o[2] << 8) | o[3];
          // The controller takes 0.0.0.0 for itself and sends nothing to a broadcast
          // or multicast address: it refuses them, so an item does not hold them.
          if (b.ipv4 == 0 || b.ipv4 == 0xFFFFFFFFu || (b.ipv4 >> 28) == 0xE)
            return fail(w[1] + " is not a broker's address");
        } else {
          b.addrKind = 2;
        }
        b.host = w[1];
      } else if ((key == "host-register" || key == "host-text") && w.size() == 2) {
        if (!reg(w[1], &b.hostRef)) return fail("\"" + w[1] + "\" is not a register");
        b.addrKind = key == "host-register" ? 3 : 4;
      } else if (key == "port" && w.size() == 2) {
        b.port = static_cast<uint32_t>(std::stoul(w[1]));
        if (b.port == 0 || b.port > 65535) return fail("a port is 1..65535");
      } else if (key == "client-id" && w.size() == 2) {
        b.clientId = w[1];
      } else if (key == "client-id-text" && w.size() == 2) {
        if (!reg(w[1], &b.clientRef)) return fail("\"" + w[1] + "\" is not a register");
      } else if (key == "version" && w.size() == 2) {
        if (w[1] != "3.1" && w[1] != "3.1.1") return fail("the version is 3.1 or 3.1.1");
        b.v311 = w[1] == "3.1.1";
      } else if (key == "keepalive" && w.size() == 2) {
        b.keepAlive = static_cast<uint32_t>(std::stoul(w[1]));
      } else if (key == "clean" && w.size() == 2) {
        b.clean = w[1] == "yes";
      } else if (key == "role" && w.size() == 2) {
        if (w[1] == "pubsub") b.role = 1;
        else if (w[1] == "pub") b.role = 2;
        else if (w[1] == "sub") b.role = 3;
        else return fail("the role is pubsub, pub or sub");
      } else if (key == "user" && w.size() == 3) {
        b.user = w[1];
        b.password = w[2];
      } else if (key == "will" && w.size() >= 3) {
        b.will = 1;
        b.death = 0;
        b.willTopic = w[1];
        b.willPayload = w[2];
        if (!options(3, &b.willQos, &b.willRetain, nullptr)) return fail("will TOPIC PAYLOAD [qos N] [retain]");
      } else if (key == "ndeath" && w.size() >= 4) {
        b.will = 1;
        b.death = 1;
        b.ns = w[1];
        b.group = w[2];
        b.node = w[3];
        if (!options(4, &b.willQos, &b.willRetain, nullptr)) return fail("ndeath NAMESPACE GROUP NODE [qos N] [retain]");
      } else if (key == "tls" && w.size() >= 3) {
        b.tls = 1;
        // File keywords load the file's content, while keypass and version keep the word itself. A
        // leftover word ends the loop unread and is caught by the parity test: "tls ca a.pem cert"
        // has 3 words after the key.
        for (size_t i = 1; i + 1 < w.size(); i += 2) {
          std::string* to = w[i] == "ca" ? &b.ca : w[i] == "cert" ? &b.cert : w[i] == "key" ? &b.key
                          : w[i] == "keypass" ? &b.keyPass : w[i] == "version" ? &b.tlsVersion : nullptr;
          if (!to) return fail("tls ca FILE [cert FILE key FILE [keypass TEXT]] [version V]");
          if (w[i] == "keypass" || w[i] == "version") {
            *to = w[i + 1];
          } else if (!file(w[i + 1], to)) {
            return fail("cannot read " + w[i + 1]);
          }
        }
        if ((w.size() - 1) % 2) return fail("tls takes pairs: ca FILE ...");
        if (b.ca.empty()) return fail("tls needs a CA certificate");
        if (b.cert.empty() != b.key.empty()) return fail("a client certificate goes with its key");
        if (!b.tlsVersion.empty() && b.tlsVersion != "tlsv1" && b.tlsVersion != "tlsv1.1" && b.tlsVersion != "tlsv1.2")
          return fail("the TLS version is tlsv1, tlsv1.1 or tlsv1.2");
      } else if (key == "addon" && w.size() == 2) {
        const std::string name = addonOverride.empty() ? w[1] : addonOverride;
        // An override is opened as given, so a relative one starts from the working directory, not
        // from the text. Without an override, a relative name is tried beside the text first and
        // then in addonFolder.
        bool ok = addonOverride.empty() ? file(name, &b.addon) : ReadFileBytes(name, &b.addon);
        if (!ok && addonOverride.empty() && !addonFolder.empty() && name[0] != '/')
          ok = ReadFileBytes(addonFolder + "/" + name, &b.addon);
        // An empty file counts as unreadable, because the layout step below stores an add-on only
        // when it has bytes.
        if (!ok || b.addon.empty()) {
          std::string where = "beside the text";
          if (!addonOverride.empty()) where = "at that path";
          else if (!addonFolder.empty()) where += " nor in " + addonFolder;
          return fail("cannot read the add-on " + name + " (not " + where + "): give its file with --addon LIB.so");
        }
      } else if (key == "publish" && w.size() >= 3) {
        uint32_t a = 0, qos = 0, every = 0;
        uint8_t retain = 0;
        if (!reg(w[1], &a)) return fail("\"" + w[1] + "\" is not a register");
        if (!options(3, &qos, &retain, &every)) return fail("publish REGISTER TOPIC [qos N] [retain] [every S]");
        if (b.pubs == 128) return fail("at most 128 publish lines a broker");
        // The topic goes last so that Show can take the rest of the row as it stands. With %R2 at
        // 32784, "publish %R2 plant/temp qos 1" adds "pub 32784 16 1 0 0 plant/temp".
        b.table += "pub " + std::to_string(a) + " " + std::to_string(RegBits(w[1])) + " " + std::to_string(qos) + " " +
                   std::to_string(retain) + " " + std::to_string(every) + " " + w[2] + "\n";
        ++b.pubs;
      } else if (key == "refused" && w.size() == 2) {
        uint32_t a = 0;
        if (!reg(w[1], &a)) return fail("\"" + w[1] + "\" is not a register");
        b.table += "refused " + std::to_string(a) + " " + std::to_string(RegBits(w[1])) + "\n";
      } else if (key == "subscribe" && w.size() >= 3) {
        uint32_t a = 0, qos = 0;
        if (!reg(w[2], &a)) return fail("\"" + w[2] + "\" is not a register");
        if (!options(3, &qos, nullptr, nullptr)) return fail("subscribe TOPIC REGISTER [qos N]");
        if (b.subs == 64) return fail("at most 64 subscribe lines a broker");
        // The text names the topic first, but the row puts the address first and keeps the topic
        // at the end, as pub rows do.
        b.table += "sub " + std::to_string(a) + " " + std::to_string(RegBits(w[2])) + " " + std::to_string(qos) + " " +
                   w[1] + "\n";
        ++b.subs;
      } else {
        return fail("\"" + line + "\" is not understood");
      }
    } catch (const std::exception&) {
      return fail("a number was expected");
    }
  }
  // Zero stands for a missing enable line. The message has no line number, since this is known
  // only after the whole text was read.
  if (!enableRef) {
    *error = "no \"enable\" line: without an enable bit MQTT never starts";
    return false;
  }

  const size_t brokersAt = kHeaderSize;
  // Header and records get their full, zeroed size up front, so the Put calls have room and unset
  // fields read as zero. pool and images grow apart and are appended after the loop, when their
  // start offsets are known.
  Bytes d(brokersAt + brokers.size() * kBrokerSize, 0);
  std::string pool;
  Bytes images;
  // Stores offset and length in two adjacent words, the offset counted from the start of the pool.
  // With 10 bytes already there, a 2-byte name gets 10 and 2. An empty string leaves both words
  // zero.
  auto poolPut = [&](size_t rec, uint32_t field, const std::string& s) {
    if (s.empty()) return;
    Put32(d, rec + field, static_cast<uint32_t>(pool.size()));
    Put32(d, rec + field + 4, static_cast<uint32_t>(s.size()));
    pool += s;
  };
  Put16(d, kFirstBroker, static_cast<uint32_t>(brokersAt));
  Put32(d, kStatusRef, statusRef);
  Put32(d, kEnableRef, enableRef);
  d[kCount] = static_cast<uint8_t>(brokers.size());
  for (size_t k = 0; k < brokers.size(); ++k) {
    const Broker& b = brokers[k];
    const size_t r = brokersAt + k * kBrokerSize;
    d[r + kNumber] = static_cast<uint8_t>(b.number == 0xFFFF ? k : b.number);
    d[r + kFlags] = static_cast<uint8_t>((b.will ? kWill : 0) | (b.tls ? kTls : 0) | (b.clean ? kClean : 0) |
                                         (b.willRetain ? kWillRetain : 0) | (b.death ? kWillDeath : 0) |
                                         (b.role << 5));
    d[r + kFormat] = b.death ? 2 : 1;
    d[r + kAddrKind] = b.addrKind;
    d[r + kWillQos] = static_cast<uint8_t>(b.willQos);
    // 0 without TLS, 1 with a CA alone, 2 with a client certificate. Show uses it to decide which
    // of the two CA fields to read.
    d[r + kCertMode] = b.tls ? (b.cert.empty() ? 1 : 2) : 0;
    Put16(d, r + kPort, b.port);
    Put16(d, r + kVersion, 3);
    Put16(d, r + kVersion + 2, 1);
    Put16(d, r + kVersion + 4, b.v311 ? 1 : 0);
    if (!b.tlsVersion.empty()) {
      // The select word stays 0 when the text names no version, which lets Show tell "tlsv1",
      // itself stored as 0, from no choice.
      Put16(d, r + kTlsSelect, 1);
      Put16(d, r + kTlsVersion, b.tlsVersion == "tlsv1" ? 0 : b.tlsVersion == "tlsv1.1" ? 1 : 2);
    }
    Put32(d, r + kKeepAlive, b.keepAlive);
    poolPut(r, kName, b.name);
    // A register address goes into the offset word with the length left 0. Show relies on that
    // pair, nonzero offset and zero length, to tell a register from a string.
    if (b.clientRef)
      Put32(d, r + kClientId, b.clientRef);
    else
      poolPut(r, kClientId, b.clientId);
    // The address word changes meaning with addrKind: the IPv4 value, a pool offset whose length
    // sits in kHostLen, or a register address for kinds 3 and 4.
    switch (b.addrKind) {
      case 1: Put32(d, r + kAddress, b.ipv4); break;
      case 2:
        Put32(d, r + kAddress, static_cast<uint32_t>(pool.size()));
        Put32(d, r + kHostLen, static_cast<uint32_t>(b.host.size()));
        pool += b.host;
        break;
      default: Put32(d, r + kAddress, b.hostRef); break;
    }
    poolPut(r, kUser, b.user);
    poolPut(r, kPassword, b.password);
    poolPut(r, kWillTopic, b.willTopic);
    poolPut(r, kWillPayload, b.willPayload);
    if (b.tls) {
      poolPut(r, b.cert.empty() ? kCa1 : kCa2, b.ca);
      poolPut(r, kCert, b.cert);
      poolPut(r, kKey, b.key);
      poolPut(r, kKeyPass, b.keyPass);
    }
    poolPut(r, kAddonTable, b.table);
    Put16(d, r + kPubCount, b.pubs);
    Put16(d, r + kSubCount, b.subs);
    if (b.death) {
      // Three offset and length pairs sit at 16, 24 and 32, and the word at 40 holds 44, where the
      // texts start, just past this block. Node "N1", group "G" and namespace "spB" get offsets 0,
      // 2, 3 and lengths 2, 1, 3, counted from that start.
      Bytes node(44, 0);
      std::string texts;
      auto nodeText = [&](size_t at, const std::string& s) {
        Put32(node, at, static_cast<uint32_t>(texts.size()));
        Put32(node, at + 4, static_cast<uint32_t>(s.size()));
        texts += s;
      };
      nodeText(16, b.node);
      nodeText(24, b.group);
      nodeText(32, b.ns);
      Put32(node, 40, 44);
      Put32(d, r + kEdgeNode, static_cast<uint32_t>(images.size()));
      images.insert(images.end(), node.begin(), node.end());
      images.insert(images.end(), texts.begin(), texts.end());
      while (images.size() % 4) images.push_back(0);
    }
    if (!b.addon.empty()) {
      Put32(d, r + kAddon, static_cast<uint32_t>(images.size()));
      // The stored length is the add-on's own size, without the zero padding that aligns the next
      // image to 4 bytes.
      Put32(d, r + kAddon + 4, static_cast<uint32_t>(b.addon.size()));
      images.insert(images.end(), b.addon.begin(), b.addon.end());
      while (images.size() % 4) images.push_back(0);
    }
  }
  Put32(d, kPool, static_cast<uint32_t>(d.size()));
  d.insert(d.end(), pool.begin(), pool.end());
  while (d.size() % 4) d.push_back(0);
  // The pool is padded first, so the image area starts at a multiple of 4 and images aligned
  // within it are aligned in the whole item too.
  Put32(d, kImages, static_cast<uint32_t>(d.size()));
  d.insert(d.end(), images.begin(), images.end());
  *item = std::move(d);
  return true;
}

// Rebuilds the text broker by broker. *out is set only on success, but *files may already hold
// entries when an error is returned, so the caller must drop them then.
bool Show(const Bytes& d, std::string* out, std::map<std::string, Bytes>* files, std::string* error) {
  if (d.size() < kHeaderSize) {
    *error = "an MQTT configuration starts with a 40-byte header; this has " + std::to_string(d.size()) + " bytes";
    return false;
  }
  const uint32_t first = Get16(d, kFirstBroker), count = d[kCount], pool = Get32(d, kPool), images = Get32(d, kImages);
  // Once this passes, the fixed fields of the records can be read by index. Offsets into the pool
  // and image areas are still unproven and are checked where they are followed.
  if (count > 8 || first + static_cast<uint64_t>(count) * kBrokerSize > d.size() || pool > d.size() || images > d.size()) {
    *error = "the header's broker count, broker offset or area offsets leave the item";
    return false;
  }
  auto poolText = [&](size_t r, uint32_t field, std::string* s) {
    // Both numbers come from the item, and two 32-bit values can add up past 32 bits; a wrapped
    // sum would pass the range test, hence the 64-bit type. A zero length succeeds whatever the
    // offset says.
    const uint64_t at = static_cast<uint64_t>(pool) + Get32(d, r + field), len = Get32(d, r + field + 4);
    s->clear();
    if (len == 0) return true;
    if (at + len > d.size()) return false;
    s->assign(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + len));
    return true;
  };
  std::ostringstream o;
  if (Get32(d, kStatusRef)) o << "status " << RegText(Get32(d, kStatusRef)) << "\n";
  o << "enable " << RegText(Get32(d, kEnableRef)) << "\n";
  for (uint32_t k = 0; k < count; ++k) {
    const size_t r = first + k * kBrokerSize;
    std::string s, s2;
    // ok gathers failures over the whole broker. After one, the && chains skip further pool reads,
    // and the half-built text is dropped at the end of the round.
    bool ok = poolText(r, kName, &s);
    o << "broker " << (s.empty() ? "BrokerConnection_" + std::to_string(k) : s) << "\n";
    o << "  number " << unsigned(d[r + kNumber]) << "\n";
    const uint8_t flags = d[r + kFlags];
    switch (d[r + kAddrKind]) {
      case 1: {
        const uint32_t a = Get32(d, r + kAddress);
        o << "  host " << (a >> 24) << "." << ((a >> 16) & 255) << "." << ((a >> 8) & 255) << "." << (a & 255) << "\n";
        break;
      }
      case 2: {
        const uint64_t at = static_cast<uint64_t>(pool) + Get32(d, r + kAddress), len = Get32(d, r + kHostLen);
        if (at + len > d.size()) ok = false;
        else o << "  host " << std::string(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + len)) << "\n";
        break;
      }
      case 3: o << "  host-register " << RegText(Get32(d, r + kAddress)) << "\n"; break;
      default: o << "  host-text " << RegText(Get32(d, r + kAddress)) << "\n"; break;
    }
    o << "  port " << Get16(d, r + kPort) << "\n";
    if (Get32(d, r + kClientId + 4) == 0 && Get32(d, r + kClientId))
      o << "  client-id-text " << RegText(Get32(d, r + kClientId)) << "\n";
    else if ((ok = ok && poolText(r, kClientId, &s)) && !s.empty())
      o << "  client-id " << s << "\n";
    const bool v31 = Get16(d, r + kVersion) == 3 && Get16(d, r + kVersion + 2) == 1 && Get16(d, r + kVersion + 4) == 0;
    o << "  version " << (v31 ? "3.1" : "3.1.1") << "\n";
    o << "  keepalive " << Get32(d, r + kKeepAlive) << "\n";
    o << "  clean " << ((flags & kClean) ? "yes" : "no") << "\n";
    const unsigned role = flags >> 5;
    o << "  role " << (role == 2 ? "pub" : role == 3 ? "sub" : "pubsub") << "\n";
    if ((ok = ok && poolText(r, kUser, &s) && poolText(r, kPassword, &s2)) && (!s.empty() || !s2.empty()))
      o << "  user " << s << " " << s2 << "\n";
    std::string opts;
    if (d[r + kWillQos]) opts += " qos " + std::to_string(d[r + kWillQos]);
    if (flags & kWillRetain) opts += " retain";
    if ((flags & kWill) && !(flags & kWillDeath)) {
      ok = ok && poolText(r, kWillTopic, &s) && poolText(r, kWillPayload, &s2);
      o << "  will " << s << " " << s2 << opts << "\n";
    } else if (flags & kWill) {
      const uint64_t node = static_cast<uint64_t>(images) + Get32(d, r + kEdgeNode);
      if (node + 44 > d.size()) {
        ok = false;
      } else {
        // The texts are found through the start stored at 40, not a fixed 44. The loop reads node,
        // group, namespace, and the line prints them in reverse, the order an ndeath line takes.
        const uint64_t base = node + Get32(d, node + 40);
        std::string t[3];
        for (int i = 0; i < 3; ++i) {
          const uint64_t at = base + Get32(d, node + 16 + 8 * i), len = Get32(d, node + 20 + 8 * i);
          if (at + len > d.size()) ok = false;
          else t[i].assign(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + len));
        }
        o << "  ndeath " << t[2] << " " << t[1] << " " << t[0] << opts << "\n";
      }
    }
    // The broker's index goes into the file names, so the files of two brokers do not overwrite
    // each other.
    const std::string n = std::to_string(k);
    if (flags & kTls) {
      std::string ca, cert, key, pass;
      const bool two = d[r + kCertMode] == 2;
      ok = ok && poolText(r, two ? kCa2 : kCa1, &ca) && poolText(r, kCert, &cert) && poolText(r, kKey, &key) &&
           poolText(r, kKeyPass, &pass);
      (*files)["ca-" + n + ".pem"] = Bytes(ca.begin(), ca.end());
      o << "  tls ca ca-" << n << ".pem";
      if (two) {
        (*files)["cert-" + n + ".pem"] = Bytes(cert.begin(), cert.end());
        (*files)["key-" + n + ".pem"] = Bytes(key.begin(), key.end());
        o << " cert cert-" << n << ".pem key key-" << n << ".pem";
        if (!pass.empty()) o << " keypass " << pass;
      }
      if (Get16(d, r + kTlsSelect) == 1) {
        const uint32_t v = Get16(d, r + kTlsVersion);
        o << " version " << (v == 0 ? "tlsv1" : v == 1 ? "tlsv1.1" : "tlsv1.2");
      }
      o << "\n";
    }
    const uint64_t at = static_cast<uint64_t>(images) + Get32(d, r + kAddon), len = Get32(d, r + kAddon + 4);
    if (len) {
      if (at + len > d.size()) {
        ok = false;
      } else {
        (*files)["addon-" + n + ".so"] = Bytes(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + len));
        o << "  addon addon-" << n << ".so\n";
      }
    }
    ok = ok && poolText(r, kAddonTable, &s);
    std::istringstream table(s);
    std::string row;
    while (std::getline(table, row)) {
      unsigned a = 0, bits = 0, qos = 0, retain = 0, every = 0;
      int used = 0;
      // %n stores the position of the topic and does not count in the result, hence 5. In "pub
      // 32784 16 1 0 0 plant/temp" used becomes 19, where the topic starts. The width is read just
      // to step over it, and a row of no known form is passed over.
      if (std::sscanf(row.c_str(), "pub %u %u %u %u %u %n", &a, &bits, &qos, &retain, &every, &used) == 5 && used) {
        o << "  publish " << RegText(a) << " " << row.substr(static_cast<size_t>(used));
        if (qos) o << " qos " << qos;
        if (retain) o << " retain";
        if (every) o << " every " << every;
        o << "\n";
      } else if (std::sscanf(row.c_str(), "refused %u %u", &a, &bits) == 2) {
        o << "  refused " << RegText(a) << "\n";
      } else if (std::sscanf(row.c_str(), "sub %u %u %u %n", &a, &bits, &qos, &used) == 3 && used) {
        o << "  subscribe " << row.substr(static_cast<size_t>(used)) << " " << RegText(a);
        if (qos) o << " qos " << qos;
        o << "\n";
      }
    }
    if (!ok) {
      *error = "broker " + n + ": a text or image leaves the item";
      return false;
    }
  }
  *out = o.str();
  return true;
}

}  // namespace mqttcfg_tool
