/*
 * Runs a background task that asks the configured provider about unmatched traffic and feeds
 * confident verdicts back as signatures. runCycle takes fingerprints from the traffic classifier
 * and passes each to classifyFingerprint, which builds the prompt, picks callClaude or callGemini
 * and parses the reply. createSignatureFromResult then decides whether the verdict becomes a
 * signature, which goes to the classifier first and to the store second. A failed fingerprint is
 * logged and the cycle moves on to the next. The stop token passes from the thread down to the
 * HTTP request, so Stop reaches a request in flight.
 */
#include "detection/ai_classifier.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "base/periodic.h"
#include "netutil/protocol.h"
#include "storage/traffic_signatures_db.h"

namespace torvane::detection {

namespace {

constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr int64_t kDefaultIntervalMinutes = 5;
// One week, 10,080 minutes. The constructor cuts longer settings to this, while a setting below 1
// takes the default of 5.
constexpr int64_t kMaxIntervalMinutes = 7 * 24 * 60;

// A missing key counts as a share of 0 and is not inserted, so protocols can be compared when a
// fingerprint lacks one of them.
template <typename M, typename K>
double valueOr0(const M& m, K k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

double pct(double share) { return share * 100; }

// The entries of at least min, largest first.
template <typename M>
std::vector<std::pair<typename M::key_type, double>> sortedAtLeast(const M& m, double min) {
  std::vector<std::pair<typename M::key_type, double>> out;
  for (const auto& [k, v] : m) {
    if (v >= min) out.emplace_back(k, v);
  }
  // Entries of equal share come out in no fixed order, as std::sort is not stable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// Each hint begins with its own space, so the caller can append it directly after the percent
// sign; other ports add nothing.
const char* remotePortHint(uint16_t port) {
  switch (port) {
    case 19:
      return " (chargen — possible amplification)";
    case 53:
      return " (DNS — possible reflection)";
    case 80:
    case 443:
      return " (HTTP/S server)";
    case 123:
      return " (NTP — possible amplification)";
    case 161:
      return " (SNMP — possible amplification)";
    default:
      return "";
  }
}

// Upper bounds are inclusive and tested in ascending order: 200 is small, 201 medium, 1200 large
// and 1201 near-MTU.
const char* sizeLabel(double size) {
  if (size <= 200) return "small — control packets or SYN floods";
  if (size <= 600) return "medium — game/voice/mixed traffic";
  if (size <= 1200) return "large — data/streaming traffic";
  return "near-MTU — bulk data transfer";
}

// The count is an average and may be fractional, so 5.4 already falls in the second group.
const char* sourcesLabel(double n) {
  if (n <= 5) return "single client/server";
  if (n <= 50) return "small group of clients";
  if (n <= 500) return "many clients — popular service";
  return "very many clients — high-traffic service or DDoS";
}

bool knownServiceType(const std::string& t) {
  return std::find(std::begin(models::ServiceTypes), std::end(models::ServiceTypes), t) !=
         std::end(models::ServiceTypes);
}

// "ai-" and the text with blanks as dashes, lower-cased, cut to the
// characters [a-z0-9-] and to the longest name; empty when nothing is left.
std::string signatureName(const std::string& text) {
  std::string name = "ai-";
  // The unsigned type matters: the <cctype> functions are undefined for negative char values,
  // which bytes above 127 can be.
  for (unsigned char c : text) {
    // The prefix counts toward the limit, leaving 61 of 64 characters for the text. Each pass adds
    // at most one character, so testing before the append is enough. "Game One!" becomes
    // "ai-game-one".
    if (name.size() >= AIClassifier::kMaxNameLength) break;
    if (std::isspace(c)) {
      name += '-';
    } else if (std::isalnum(c) || c == '-') {
      name += static_cast<char>(std::tolower(c));
    }
  }
  return name == "ai-" ? "" : name;
}

// Member of the answer record: absent or null leaves the default; a value
// of another kind is a decoding error.
std::string answerText(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw base::Error(base::FieldTypeError(key, "a string", *it));
  return it->get<std::string>();
}

// Follows the rules of answerText with 0 as the default, so a reply without a confidence can never
// reach the signature threshold. A number in quotes is an error.
double answerNumber(const base::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number()) throw base::Error(base::FieldTypeError(key, "a number", *it));
  return it->get<double>();
}

// Percent-encodes a path segment.
std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // These are the unreserved URL characters. A slash becomes %2F, so a model name cannot add a
    // path segment of its own.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Removes every trailing c, so a base URL ending in one or more slashes joins cleanly with the
// request paths, which start with a slash.
std::string trimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

}  // namespace

std::string describeTCPFlags(uint16_t flags) {
  // The table's order is the order of the names in the text, so 0x12 reads "SYN+ACK" although ACK
  // is the higher bit.
  static constexpr std::pair<uint16_t, const char*> kBits[] = {{0x02, "SYN"}, {0x10, "ACK"}, {0x08, "PSH"},
                                                               {0x01, "FIN"}, {0x04, "RST"}, {0x20, "URG"}};
  std::string out;
  for (const auto& [bit, name] : kBits) {
    if ((flags & bit) == 0) continue;
    if (!out.empty()) out += '+';
    out += name;
  }
  if (out.empty()) return fmt::format("flags=0x{:02x}", flags);
  // The hint depends on the whole value, not only on the named bits: 0x42 still prints "SYN" but
  // gets no hint, because 0x40 is set as well.
  switch (flags) {
    case 0x02:
      out += " (new connections)";
      break;
    case 0x10:
      out += " (acknowledgments)";
      break;
    case 0x11:
      out += " (connection close)";
      break;
    case 0x12:
      out += " (SYN-ACK responses)";
      break;
    case 0x14:
      out += " (connection reset)";
      break;
    case 0x18:
      out += " (data transfer)";
      break;
    default:
      break;
  }
  return out;
}

std::string buildClassificationPrompt(const TrafficFingerprint& fp) {
  std::vector<std::string> sections;
  sections.push_back(
      "Classify this network traffic pattern for a DDoS mitigation system. The address receives this traffic at one "
      "of our edge nodes.\n");

  const double udp = valueOr0(fp.ProtocolDist, kUDP);
  const double tcp = valueOr0(fp.ProtocolDist, kTCP);
  {
    std::string s = "DESTINATION PORT DISTRIBUTION:\n";
    // Ports carry no protocol of their own here, so all of them get the label of the larger share;
    // a tie reads TCP.
    const char* proto = udp > tcp ? "UDP" : "TCP";
    for (const auto& [port, share] : sortedAtLeast(fp.PortDist, 0.01)) {
      s += fmt::format("- Port {} ({}): {:.1f}% of traffic\n", port, proto, pct(share));
    }
    sections.push_back(std::move(s));
  }

  const auto remote = sortedAtLeast(fp.SrcPortDist, 0.01);
  if (!remote.empty()) {
    std::string s = "SOURCE PORT DISTRIBUTION:\n";
    // Sums the high ports that passed the 1% cut. Shares of 0.4 and 0.2 print one line of 60.0%; a
    // sum of 0.5 or less prints none.
    double ephemeral = 0;
    for (const auto& [port, share] : remote) {
      if (port >= 1024) ephemeral += share;
    }
    if (ephemeral > 0.5)
      s += fmt::format("- Ephemeral ports (>=1024): {:.1f}% → clients using random ports\n", pct(ephemeral));
    // Only ports below 1024 are listed one by one; higher ports appear solely through the sum
    // above.
    for (const auto& [port, share] : remote) {
      if (port < 1024) s += fmt::format("- Port {}: {:.1f}%{}\n", port, pct(share), remotePortHint(port));
    }
    sections.push_back(std::move(s));
  }

  {
    std::string s = "PROTOCOL BREAKDOWN:\n";
    for (const auto& [proto, share] : fp.ProtocolDist)
      s += fmt::format("- {}: {:.1f}%\n", netutil::ProtocolGroup(proto), pct(share));
    sections.push_back(std::move(s));
  }

  if (!fp.TCPFlagDist.empty()) {
    std::string s = "TCP FLAG ANALYSIS:\n";
    // The cut is 0.5% here, half of that for ports, so rarer flag combinations still reach the
    // model.
    for (const auto& [flags, share] : sortedAtLeast(fp.TCPFlagDist, 0.005)) {
      s += fmt::format("- {}: {:.1f}%\n", describeTCPFlags(flags), pct(share));
    }
    sections.push_back(std::move(s));
  }

  sections.push_back(fmt::format(
      "TRAFFIC CHARACTERISTICS:\n- Average packet size: {:.0f} bytes ({})\n- Unique sources per window: ~{:.0f} ({})\n",
      fp.AvgPacketSize, sizeLabel(fp.AvgPacketSize), fp.AvgSrcCount, sourcesLabel(fp.AvgSrcCount)));

  // The member names must stay the ones parseAIResponse reads, and a service type missing from
  // models::ServiceTypes would come back as generic. The text does not pass through fmt::format,
  // so its braces stand single.
  sections.push_back(
      "Respond with only a JSON object, no other text:\n"
      "{\"service_type\": \"game|web|dns|voip|mail|streaming|generic\", \"game_name\": \"the game or service name, or "
      "empty\", \"confidence\": 0.0 to 1.0, \"reasoning\": \"a brief explanation\"}\n");

  std::string prompt;
  // Each section already ends in a newline, so the extra one leaves a blank line between sections.
  for (size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) prompt += '\n';
    prompt += sections[i];
  }
  return prompt;
}

// Takes everything from the first opening to the last closing brace, so prose or a code fence
// around the object does no harm. In "Sure: {"a":1}" the braces are at 6 and 12, which gives 7
// characters to parse.
Classification parseAIResponse(const std::string& ip, const std::string& reply) {
  const size_t first = reply.find('{');
  const size_t last = reply.rfind('}');
  if (first == std::string::npos || last == std::string::npos || first >= last) {
    throw base::Error("no JSON found in AI response");
  }
  std::string type, game, reasoning;
  double confidence = 0;
  try {
    const base::Json j = base::Parse(std::string_view(reply).substr(first, last - first + 1));
    if (!j.is_object()) throw base::Error(base::FieldTypeError("", "an object", j));
    type = answerText(j, "service_type");
    game = answerText(j, "game_name");
    confidence = answerNumber(j, "confidence");
    reasoning = answerText(j, "reasoning");
  } catch (const std::exception& e) {
    // Syntax errors and members of the wrong kind leave here as one kind of error, with the cause
    // kept in the text.
    throw base::Error::Wrap("failed to parse AI response JSON", e);
  }
  Classification v;
  v.IP = ip;
  v.ServiceType = knownServiceType(type) ? type : models::ServiceTypeGeneric;
  // The name uses the type as the model wrote it, even where ServiceType fell back to generic.
  // Only when neither text leaves a usable character does the next line name it after the final
  // ServiceType.
  v.SignatureName = signatureName(game.empty() ? type : game);
  if (v.SignatureName.empty()) v.SignatureName = signatureName(v.ServiceType);
  // An answer of 95 counts as 1 and a negative one as 0, so later thresholds can rely on the
  // range.
  v.Confidence = std::clamp(confidence, 0.0, 1.0);
  v.Reasoning = std::move(reasoning);
  v.Source = "ai";
  return v;
}

std::optional<ServiceSignature> createSignatureFromResult(const TrafficFingerprint& fp, const Classification& v) {
  if (v.Confidence < AIClassifier::kMinSignatureConfidence) return std::nullopt;
  const double udp = valueOr0(fp.ProtocolDist, kUDP);
  const double tcp = valueOr0(fp.ProtocolDist, kTCP);
  // Neither protocol wins a tie, which includes a fingerprint with no UDP and no TCP; the value is
  // then 0.
  const uint8_t proto = udp > tcp ? kUDP : (tcp > udp ? kTCP : 0);
  ServiceSignature s;
  s.Name = v.SignatureName;
  s.ServiceType = v.ServiceType;
  s.MinConfidence = 0.5;
  for (const auto& [port, share] : fp.PortDist) {
    // The required fraction is half the observed share, which leaves room for variation: a port
    // seen at 0.6 is stored with 0.3. A share of exactly 0.15 still counts.
    if (share >= 0.15) s.Ports.push_back(PortMatch{port, 0, proto, share / 2});
  }
  if (s.Ports.empty()) return std::nullopt;
  std::sort(s.Ports.begin(), s.Ports.end(),
            [](const PortMatch& a, const PortMatch& b) { return a.MinFrac > b.MinFrac; });
  // An average of 400 gives the range 200 to 800. Without a positive average the signature gets no
  // size range.
  if (fp.AvgPacketSize > 0) s.PacketSize = SizeRange{fp.AvgPacketSize / 2, fp.AvgPacketSize * 2};
  return s;
}

// ---- the classifier --------------------------------------------------------

AIClassifier::AIClassifier(TrafficClassifier& classifier, storage::TrafficSignatureStorer& store,
                           logging::Logger logger, const config::SignatureConfig& settings, base::Clock& clock)
    : classifier_(classifier),
      store_(store),
      logger_(std::move(logger)),
      clock_(clock),
      provider_(settings.AIProvider),
      apiKey_(settings.AIAPIKey),
      model_(settings.AIModel),
      baseURL_(trimRight(settings.AIBaseURL.empty()
                             ? (settings.AIProvider == "gemini" ? kGeminiBaseURL : kClaudeBaseURL)
                             : settings.AIBaseURL,
                         '/')),
      interval_(std::chrono::minutes(settings.AIInterval < 1 ? kDefaultIntervalMinutes
                                                             : std::min(settings.AIInterval, kMaxIntervalMinutes))) {}

// The task's lambda holds this, so the thread has to be joined while the members it uses still
// exist.
AIClassifier::~AIClassifier() { Stop(); }

void AIClassifier::Start() {
  // A second Start while the task exists does nothing; after Stop has joined it, Start works
  // again. task_ has no lock, so Start and Stop must not run concurrently.
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) {
    // One idle interval first, then a cycle every interval.
    base::SleepFor(stop, interval_);
    base::RunEvery(stop, interval_, [this, stop] {
      try {
        runCycle(stop);
      } catch (const std::exception& e) {
        // Caught per cycle, so an error that runCycle lets through, such as one from
        // GetUnclassified, is logged with the key masked.
        logger_.Warn("AI classifier cycle failed", {logging::Err(redact(e.what()))});
      }
    });
  });
  logger_.Info("AI classifier started", {logging::String("provider", provider_), logging::String("model", model_),
                                         logging::String("interval", base::FormatDuration(interval_))});
}

void AIClassifier::Stop() {
  // Makes a repeated Stop, or one without Start, harmless; the destructor depends on that.
  if (!task_.joinable()) return;
  // Must come before join, which does not request a stop by itself and would wait on a task that
  // keeps repeating.
  task_.request_stop();
  task_.join();
}

std::string AIClassifier::redact(std::string text) const {
  // An empty search text matches at every position, so without this return the loop would keep
  // inserting masks and never end.
  if (apiKey_.empty()) return text;
  // The search resumes 8 characters on, just past the mask written: a key found at 5 is masked at
  // 5 to 12 and the search continues at 13.
  for (size_t pos = text.find(apiKey_); pos != std::string::npos; pos = text.find(apiKey_, pos + 8)) {
    text.replace(pos, apiKey_.size(), "********");
  }
  return text;
}

// Declared noreturn, which is why callers can end a branch with it and need no return value after
// it.
void AIClassifier::fail(const std::string& text) const { throw base::Error(redact(text)); }

void AIClassifier::runCycle(std::stop_token stop) {
  const auto fingerprints = classifier_.GetUnclassified(kMaxPerCycle);
  if (fingerprints.empty()) return;
  logger_.Info("AI classifier reviewing unclassified IPs",
               {logging::Int("count", static_cast<int64_t>(fingerprints.size()))});
  for (const auto& fp : fingerprints) {
    // Checked before each request, so a stop leaves the remaining fingerprints of the cycle
    // untouched.
    if (stop.stop_requested()) return;
    Classification v;
    try {
      v = classifyFingerprint(fp, stop);
    } catch (const std::exception& e) {
      logger_.Debug("AI classification failed", {logging::String("ip", fp.IP), logging::Err(redact(e.what()))});
      continue;
    }
    logger_.Info("AI classified traffic",
                 {logging::String("ip", v.IP), logging::String("service_type", v.ServiceType),
                  logging::String("signature_name", v.SignatureName), logging::Float("confidence", v.Confidence),
                  logging::String("reasoning", v.Reasoning)});
    auto sig = createSignatureFromResult(fp, v);
    // The verdict was logged above even when it is too weak, or its ports too spread out, to give
    // a signature.
    if (!sig) continue;
    models::TrafficSignatureRecord rec;
    rec.ID = base::NewUUID();
    rec.Name = sig->Name;
    rec.ServiceType = sig->ServiceType;
    rec.Config = signatureToJSON(*sig);
    rec.Source = "ai";
    rec.Confidence = v.Confidence;
    rec.CreatedAt = rec.UpdatedAt = clock_.Now();
    // The signature is moved away here, so the record has to be filled from it beforehand. It is
    // also handed over before the save, so a store failure costs only the stored copy.
    classifier_.AddSignature(std::move(*sig));
    try {
      store_.Save(rec);
    } catch (const std::exception& e) {
      logger_.Debug("Failed to persist AI signature", {logging::Err(e)});
    }
  }
}

Classification AIClassifier::classifyFingerprint(const TrafficFingerprint& fp, std::stop_token stop) const {
  const std::string prompt = buildClassificationPrompt(fp);
  std::string reply;
  if (provider_ == "claude") {
    reply = callClaude(prompt, stop);
  } else if (provider_ == "gemini") {
    reply = callGemini(prompt, stop);
  } else {
    fail("unsupported AI provider: " + provider_);
  }
  // The address is attached here from the fingerprint; it is not taken from the model's reply.
  return parseAIResponse(fp.IP, reply);
}

http::Response AIClassifier::post(const std::string& url, http::Headers headers, std::string body,
                                  std::stop_token stop) const {
  http::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Header = std::move(headers);
  req.Body = std::move(body);
  req.Timeout = timeout_;
  req.MaxBodyBytes = kMaxAnswerBytes;
  try {
    return http_.Do(req, std::move(stop));
  } catch (const std::exception& e) {
    // Whatever the client throws becomes a base::Error with the key masked.
    fail(e.what());
  }
}

namespace {

std::string errorBody(const std::string& body) {
  return body.substr(0, std::min(body.size(), AIClassifier::kMaxErrorBody));
}

}  // namespace

std::string AIClassifier::callClaude(const std::string& prompt, std::stop_token stop) const {
  base::Json body = base::Json::object();
  // A reply cut off at this limit can lose its closing brace, which parseAIResponse then reports
  // as an error.
  body["max_tokens"] = 256;
  base::Json msg = base::Json::object();
  msg["content"] = prompt;
  msg["role"] = "user";
  body["messages"] = base::Json::array({msg});
  body["model"] = model_;
  const auto resp =
      post(baseURL_ + "/v1/messages",
           {{"Content-Type", "application/json"}, {"x-api-key", apiKey_}, {"anthropic-version", "2023-06-01"}},
           base::Dump(body), std::move(stop));
  if (resp.StatusCode != 200) fail(fmt::format("claude API error {}: {}", resp.StatusCode, errorBody(resp.Body)));
  const base::Json j = base::Parse(resp.Body);
  // A body that is not an object yields end(), so the next test treats it like a missing member
  // and never dereferences it.
  const auto content = j.is_object() ? j.find("content") : j.end();
  if (content == j.end() || !content->is_array() || content->empty()) fail("empty response from Claude");
  const auto& first = (*content)[0];
  // A first block without text gives an empty string, not an error here; parseAIResponse then
  // throws because it finds no JSON.
  if (!first.is_object()) return "";
  auto text = first.find("text");
  return text != first.end() && text->is_string() ? text->get<std::string>() : "";
}

std::string AIClassifier::callGemini(const std::string& prompt, std::stop_token stop) const {
  base::Json part = base::Json::object();
  part["text"] = prompt;
  base::Json content = base::Json::object();
  content["parts"] = base::Json::array({part});
  base::Json body = base::Json::object();
  body["contents"] = base::Json::array({content});
  // Unlike the Claude request, the model goes into the path, not the body, and so needs escaping.
  const auto resp =
      post(baseURL_ + "/v1beta/models/" + escapePathSegment(model_) + ":generateContent",
           {{"Content-Type", "application/json"}, {"x-goog-api-key", apiKey_}}, base::Dump(body), std::move(stop));
  if (resp.StatusCode != 200) fail(fmt::format("gemini API error {}: {}", resp.StatusCode, errorBody(resp.Body)));
  const base::Json j = base::Parse(resp.Body);
  // The kind and presence of each level are tested before it is indexed, since the answer's shape
  // is outside input.
  const base::Json* candidates = j.is_object() && j.contains("candidates") ? &j["candidates"] : nullptr;
  if (!candidates || !candidates->is_array() || candidates->empty()) fail("empty response from Gemini");
  const base::Json& c = (*candidates)[0];
  const base::Json* parts =
      c.is_object() && c.contains("content") && c["content"].is_object() && c["content"].contains("parts")
          ? &c["content"]["parts"]
          : nullptr;
  if (!parts || !parts->is_array() || parts->empty()) fail("empty response from Gemini");
  const base::Json& p = (*parts)[0];
  // As in callClaude, a missing text becomes an empty string and fails later in parseAIResponse.
  return p.is_object() && p.contains("text") && p["text"].is_string() ? p["text"].get<std::string>() : "";
}

}  // namespace torvane::detection
