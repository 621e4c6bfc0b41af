// The network prefix pages: list, add, edit, delete, and the import of a
// prefix list from a URL. After every change the running network matcher
// gets the whole stored list, so flow direction follows the edit at once.
#include "records/checks.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"
#include "ipfix/network_matcher.h"
#include "models/protection.h"
#include "storage/interfaces.h"
#include "web/form.h"
#include "web/format.h"
#include "web/network_pages.h"
#include "web/prefix_import.h"

namespace torvane::web {

namespace {

// Serves the stored network prefixes as a page and handles the forms that add, edit, delete and
// import them. A handler checks its input first, writes to the prefix store next, and then has the
// matcher refreshed from that store; this order matters because the refresh reads back what the
// store holds. The page handlers end in a redirect to the networks page carrying a success or
// error message, except the listing, which renders it. The store is the one state they share, and
// routes exist only when it is present.
constexpr char kNetworksPage[] = "/ui/networks";

// The networks page again, with its toast.
void answer(http::Context& c, const char* kind, const std::string& text) {
  PageCore::redirectWithToast(c, kNetworksPage, kind, text);
}

// Call this after the store has been written, since it reads the full list back and does not take
// the single change. That way a deleted or edited prefix also drops out of the matcher. A null
// matcher is accepted and means there is nothing to update. A failed read is swallowed here: the
// change is already stored, so the caller still answers with success.
void refreshNetworkMatcher(storage::NetworkPrefixStorer& store, ipfix::NetworkMatcher* matcher,
                           const logging::Logger& logger) {
  if (!matcher) return;
  std::vector<models::NetworkPrefix> all;
  try {
    all = store.List();
  } catch (const std::exception& e) {
    // The matcher keeps its list; the next change refreshes it.
    logger.Debug("Network matcher refresh skipped", {logging::Err(e)});
    return;
  }
  std::vector<std::string> texts;
  texts.reserve(all.size());
  for (const auto& p : all) texts.push_back(p.Prefix);
  matcher->UpdatePrefixes(texts);
}

// "Imported+12+prefixes+(skipped+3+invalid)", and what stopped the reading.
std::string importSummary(int64_t imported, int64_t skipped, PrefixFetch::Stop stop, const PrefixImportLimits& lim) {
  // The words are joined with plus signs because the callers append this text to a query string as
  // it stands. Text added here must already be fit for a URL.
  std::string text = "Imported+" + std::to_string(imported) + "+prefixes";
  // The skipped part appears only above zero, so an import of 12 without rejects reads "Imported
  // 12 prefixes" and nothing more.
  if (skipped > 0) text += "+(skipped+" + std::to_string(skipped) + "+invalid)";
  switch (stop) {
    case PrefixFetch::Stop::None:
      break;
    case PrefixFetch::Stop::SizeCap:
      // The cap is held in bytes and shown in MiB: 8388608 / (1024 * 1024) gives 8.
      text += ";+the+list+was+cut+at+" + std::to_string(lim.maxBytes / (1024 * 1024)) + "+MiB";
      break;
    case PrefixFetch::Stop::CountCap:
      text += ";+the+list+was+cut+at+" + std::to_string(lim.maxPrefixes) + "+prefixes";
      break;
    case PrefixFetch::Stop::LongLine:
      // Unlike the two caps above, this length is fixed text and not taken from the limits, so it
      // must be kept in step with the reader's line limit by hand.
      text += ";+stopped+at+a+line+longer+than+64+KiB";
      break;
    case PrefixFetch::Stop::ReadError:
      text += ";+the+download+broke+off";
      break;
  }
  return text;
}

}  // namespace

void NetworkPages::Networks(http::Context& c) const {
  auto& store = *deps_.networkPrefixStore;
  const auto list = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to list network prefixes",
                                [&] { return store.List(); });
  // The count is a second read, separate from the list. It can differ from the number of rows when
  // one of the reads fails or a change lands between them.
  const int64_t count = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to count network prefixes",
                                    [&] { return store.Count(); });
  base::Json rows = base::Json::array();
  for (const auto& p : list) {
    // The id is escaped because it becomes one segment of the delete path, which has to match the
    // route registered for deletion.
    rows.push_back({{"ID", p.ID},
                    {"Prefix", p.Prefix},
                    {"Name", p.Name},
                    {"Description", p.Description},
                    {"AutoProtect", p.AutoProtect},
                    {"Created", formatTime(p.CreatedAt)},
                    {"DeleteAction", std::string(kNetworksPage) + "/" + PathEscape(p.ID) + "/delete"},
                    {"Confirm", "Delete prefix " + p.Prefix + "?"}});
  }
  base::Json data = base::Json::object();
  data["Page"] = "networks";
  data["Prefixes"] = rows;
  data["HasPrefixes"] = !rows.empty();
  data["Count"] = count;
  // Only exactly 1 takes the singular; 0 reads "prefixes".
  data["CountWord"] = count == 1 ? "prefix" : "prefixes";
  core_.render(c, "networks.html", std::move(data));
}

void NetworkPages::CreateNetwork(http::Context& c) const {
  FormValues form = FormValues::FromRequest(c);
  models::NetworkPrefix p;
  p.Prefix = form.Get("prefix").value_or("");
  if (auto err = records::NetworkPrefixError(p.Prefix)) return answer(c, "error", *err);
  p.Name = form.Get("name").value_or("");
  p.Description = form.Get("description").value_or("");
  // The length check takes the whole record, so it has to wait until the name and description are
  // filled in.
  if (auto err = records::NetworkPrefixLengthsError(p)) return answer(c, "error", *err);
  p.AutoProtect = ReadCheckbox(form.Get("auto_protect"));
  p.ID = base::NewUUID();
  p.CreatedAt = p.UpdatedAt = core_.clock().Now();
  try {
    deps_.networkPrefixStore->Save(p);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to save network prefix", {logging::Err(e)});
    return answer(c, "error", "Failed to save prefix");
  }
  refreshNetworkMatcher(*deps_.networkPrefixStore, deps_.networkMatcher.get(), core_.logger());
  answer(c, "success", "Network prefix added");
}

void NetworkPages::UpdateNetwork(http::Context& c) const {
  auto& store = *deps_.networkPrefixStore;
  // A read that fails is logged and then looks the same as an id that is not stored: both end in
  // "Prefix not found".
  auto p = readOrEmpty(core_.logger(), logging::Level::Error, "Failed to get network prefix",
                       [&] { return store.Get(c.Param("id")); });
  if (!p) return answer(c, "error", "Prefix not found");
  FormValues form = FormValues::FromRequest(c);
  // The prefix is replaced only when the form yields a value, and only after it passes the check;
  // otherwise the stored one stays.
  if (auto prefix = ReadText(form.Get("prefix"))) {
    if (auto err = records::NetworkPrefixError(*prefix)) return answer(c, "error", *err);
    // The record keeps its id, so the store changes its prefix in place.
    p->Prefix = *prefix;
  }
  if (auto name = ReadText(form.Get("name"))) p->Name = *name;
  // Description and checkbox are overwritten on each edit, unlike prefix and name. A form without
  // a description clears it, and browsers send nothing for an unticked box, so absence has to
  // count as a value here.
  p->Description = form.Get("description").value_or("");
  p->AutoProtect = ReadCheckbox(form.Get("auto_protect"));
  if (auto err = records::NetworkPrefixLengthsError(*p)) return answer(c, "error", *err);
  p->UpdatedAt = core_.clock().Now();
  try {
    store.Save(*p);
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to update network prefix", {logging::Err(e)});
    return answer(c, "error", "Failed to update prefix");
  }
  refreshNetworkMatcher(store, deps_.networkMatcher.get(), core_.logger());
  answer(c, "success", "Prefix updated");
}

void NetworkPages::DeleteNetwork(http::Context& c) const {
  try {
    // The id is passed on without a lookup first, so only an exception from the store leads to the
    // error answer.
    deps_.networkPrefixStore->Delete(c.Param("id"));
  } catch (const std::exception& e) {
    core_.logger().Error("Failed to delete network prefix", {logging::Err(e)});
    return answer(c, "error", "Failed to delete prefix");
  }
  refreshNetworkMatcher(*deps_.networkPrefixStore, deps_.networkMatcher.get(), core_.logger());
  answer(c, "success", "Prefix deleted");
}

void NetworkPages::ImportPrefixes(http::Context& c) const {
  std::string url = std::string(base::TrimSpace(c.PostForm("url")));
  if (url.empty()) return answer(c, "error", "URL is required");
  auto& store = *deps_.networkPrefixStore;
  // The same limits steer the fetch and fill the summary, so the message names the cap that was
  // really applied.
  const PrefixImportLimits& limits = NodeImportLimits();
  const base::Time stamp = core_.clock().Now();
  int64_t imported = 0, skipped = 0;
  // Handles one line of the list and returns true only when a prefix was stored. Blank lines and #
  // comments count as neither imported nor skipped. A failed check or a failed save raises the
  // skipped count and the import goes on, so one bad line does not stop the rest.
  auto onLine = [&](std::string_view raw) {
    std::string line(base::TrimSpace(raw));
    if (line.empty() || line[0] == '#') return false;
    models::NetworkPrefix p;
    p.Prefix = line;
    if (records::NetworkPrefixError(p.Prefix)) {
      ++skipped;
      return false;
    }
    p.ID = base::NewUUID();
    p.Name = "Imported";
    p.Description = "Imported from URL";
    p.AutoProtect = true;
    // All records of one import carry the same time, taken before the fetch began.
    p.CreatedAt = p.UpdatedAt = stamp;
    try {
      store.Save(p);
    } catch (const std::exception& e) {
      core_.logger().Error("Failed to save imported prefix", {logging::String("prefix", p.Prefix), logging::Err(e)});
      ++skipped;
      return false;
    }
    ++imported;
    return true;
  };
  // The counters are captured by reference and filled while this call runs; they are read only
  // once it has returned.
  PrefixFetch fetch = FetchPrefixList(url, limits, onLine);
  switch (fetch.outcome) {
    case PrefixFetch::Outcome::Refused:
      // URLs can carry credentials, so the log gets the redacted form.
      core_.logger().Warn("Prefix URL refused",
                          {logging::String("url", base::RedactURL(url)), logging::String("error", fetch.error)});
      return answer(c, "error", "Import refused: only http and https URLs of public addresses are fetched");
    case PrefixFetch::Outcome::Failed:
      core_.logger().Error("Failed to fetch prefix URL",
                           {logging::String("url", base::RedactURL(url)), logging::String("error", fetch.error)});
      return answer(c, "error", "Failed to fetch URL");
    case PrefixFetch::Outcome::BadStatus:
      return c.Redirect(302, std::string(kNetworksPage) + "?error=URL+returned+HTTP+" + std::to_string(fetch.status));
    case PrefixFetch::Outcome::Truncated:
      core_.logger().Warn("Prefix import stopped early",
                          {logging::String("url", base::RedactURL(url)), logging::String("error", fetch.error),
                           logging::Int("imported", imported)});
      // Prefixes saved before the stop remain stored, so the matcher needs them even though the
      // page reports an error.
      refreshNetworkMatcher(store, deps_.networkMatcher.get(), core_.logger());
      return c.Redirect(302,
                        std::string(kNetworksPage) + "?error=" + importSummary(imported, skipped, fetch.stop, limits));
    case PrefixFetch::Outcome::Complete:
      break;
  }
  refreshNetworkMatcher(store, deps_.networkMatcher.get(), core_.logger());
  c.Redirect(302, std::string(kNetworksPage) + "?success=" + importSummary(imported, skipped, fetch.stop, limits));
}

void NetworkPages::RegisterRoutes(PageRoutes& routes) const {
  // The handlers dereference the store without a null check and rely on this guard.
  if (!deps_.networkPrefixStore) return;
  routes.Add(*this, {
                        {RouteKind::Page, "/networks", &NetworkPages::Networks},
                        {RouteKind::Form, "/networks", &NetworkPages::CreateNetwork},
                        {RouteKind::Form, "/networks/import", &NetworkPages::ImportPrefixes},
                        {RouteKind::Form, "/networks/:id", &NetworkPages::UpdateNetwork},
                        {RouteKind::Form, "/networks/:id/delete", &NetworkPages::DeleteNetwork},
                    });
}

}  // namespace torvane::web
