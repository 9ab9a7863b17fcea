/*
 * Runs an update check from the fetched list to the started installer. check_for_updates gets the
 * list, evaluate_update_list turns it into an UpdateCheck plus, when an installer may be fetched,
 * an InstallPlan, and the download is then held in memory until its size, header, signature,
 * signed name and hash have passed. Problems found on the way go into the check's record and the
 * update log. A process-wide mutex covers a whole check, and the record of a started installer,
 * kept under it, answers later checks. The remaining entry points run the same check on threads of
 * their own.
 */
#include "updates/update_check.h"

#include <sodium.h>

#include <charconv>
#include <mutex>

#include "base/text.h"
#include "config/app_config.h"
#include "config/build_settings.h"
#include "updates/signature.h"
#include "updates/trusted_comment.h"
#include "updates/update_agent.h"

namespace updates {

namespace fs = std::filesystem;
using base::json::Json;

namespace {

// The update list is small; a server cannot make us hold more than this of it.
constexpr size_t kMaxListBytes = 4u << 20;

// Texts that end in ": " get the cause appended; the others stand as they are. The tests compare
// them word for word.
constexpr std::string_view kNoList = "no update list is published yet";
constexpr std::string_view kCouldNotReach = "could not reach the site: ";
constexpr std::string_view kListUnreadable = "the update list could not be read";
constexpr std::string_view kNotAVersion = "the update list's version is not a version";
constexpr std::string_view kNoAddress = "the update list has no installer address";
constexpr std::string_view kNotOurDownload = "the installer address is not this site's desktop download";
constexpr std::string_view kNotSigned = "the update is not signed";
constexpr std::string_view kNotASignature = "the update signature is not a signature";
constexpr std::string_view kNoSha = "the update list has no sha256 for the installer";
constexpr std::string_view kShaNotAHash = "the update list's sha256 is not a hash";
constexpr std::string_view kNoSize = "the update list has no installer size";
constexpr std::string_view kBadSize = "the installer size is not one this app will download";
constexpr std::string_view kCouldNotDownload = "could not download the installer: ";
constexpr std::string_view kDownloadStopped = "the installer download stopped: ";
constexpr std::string_view kNotAProgram = "the download is not a program for this system";
constexpr std::string_view kShaMismatch = "the installer did not match the published sha256";
constexpr std::string_view kNotSaved = "the installer could not be saved";

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The first n code points of UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three.
    // Continuation bytes are not checked.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    i += len;
    ++count;
  }
  // A character cut off at the end of the text can carry i past it, hence the clamp.
  return std::string(s.substr(0, std::min(i, s.size())));
}

// Lines as split at line feeds, a carriage return before a line feed dropped,
// and no empty last line counted for a final line feed.
size_t count_lines(std::string_view s) {
  // "a\nb\n" gives 2: after the second line feed start equals the size and the loop ends. "a\n\n"
  // also gives 2, since the empty line in between counts.
  if (s.empty()) return 0;
  size_t n = 0;
  size_t start = 0;
  while (start < s.size()) {
    size_t p = s.find('\n', start);
    ++n;
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return n;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A member of an object, or nothing.
const Json* member(const Json& obj, std::string_view key) {
  // A list can be valid JSON without being an object, such as []; lookups then find nothing and
  // the check ends as nothing newer.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The platform entry's value for key when that key exists there, else the top level's.
const Json* platform_or_top(const Json& list, std::string_view key) {
  // A key present in the platform entry wins even when its value is null or of the wrong type; the
  // caller then treats it as missing and the top level is not consulted.
  if (const Json* platforms = member(list, "platforms")) {
    if (const Json* entry = member(*platforms, kPlatformKey)) {
      if (const Json* v = member(*entry, key)) return v;
    }
  }
  return member(list, key);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base::hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Serialises checks: the tray and the page may each start one.
std::mutex& check_mutex() {
  static std::mutex m;
  return m;
}

// The record of the check that started an installer (guarded by check_mutex()).
std::optional<UpdateCheck>& started_check() {
  // Empty until an installer has started; from then on check_for_updates returns a copy of it.
  static std::optional<UpdateCheck> c;
  return c;
}

}  // namespace

base::json::Ordered update_check_json(const UpdateCheck& c) {
  base::json::Ordered o = base::json::Ordered::object();
  o["current"] = c.current;
  o["latest"] = base::json::optional(c.latest);
  o["newer"] = c.newer;
  o["url"] = base::json::optional(c.url);
  o["notes"] = base::json::optional(c.notes);
  o["problem"] = base::json::optional(c.problem);
  o["started"] = c.started;
  return o;
}

UpdateCheck update_check_problem(std::string current, std::string problem) {
  UpdateCheck c;
  c.current = std::move(current);
  c.problem = std::move(problem);
  return c;
}

std::optional<std::vector<uint64_t>> parse_version(std::string_view text) {
  // Without a "-" find gives npos and substr keeps the whole text. "-beta" leaves an empty core,
  // which is no version.
  std::string_view core = text.substr(0, text.find('-'));
  if (core.empty()) return std::nullopt;
  std::vector<uint64_t> parts;
  for (auto part : base::split(core, '.')) {
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    uint64_t v = 0;
    // Digits that do not fit are refused rather than wrapped: 18446744073709551616, one past the
    // largest value, gives an out-of-range error.
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    parts.push_back(v);
  }
  return parts;
}

int compare_versions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  // Numbers are compared, not texts: 1.10 is above 1.9. Running to the longer length makes 1.2
  // equal to 1.2.0.
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool is_site_desktop_download(std::string_view site_origin, std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  std::string_view site = strip_trailing_slashes(site_origin);
  if (site.substr(0, kHttps.size()) != kHttps) return false;
  std::string_view host = site.substr(kHttps.size());
  if (host.empty() || host.find_first_of("@/") != std::string_view::npos) return false;

  if (url.substr(0, kHttps.size()) != kHttps) return false;
  std::string_view rest = url.substr(kHttps.size());
  // The explicit length 5 keeps the NUL in the set; without it the view would end before that
  // character. "@" could make the text before it a user name instead of the host, and "?" or "#"
  // would end the path early.
  if (rest.find_first_of(std::string_view("@\\#?\0", 5)) != std::string_view::npos) return false;
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  if (!base::equals_ci(rest.substr(0, slash), host)) return false;
  std::string_view path = rest.substr(slash + 1);
  constexpr std::string_view kFolder = "downloads/desktop/";
  if (path.substr(0, kFolder.size()) != kFolder) return false;
  std::string_view name = path.substr(kFolder.size());
  // The file must lie directly in the folder. The character test below also rules out "%", so an
  // encoded slash or dot cannot get by.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos)
    return false;
  // The length is compared first because the subtraction would wrap for a name shorter than the
  // suffix.
  if (name.size() < kInstallerSuffix.size() || name.substr(name.size() - kInstallerSuffix.size()) != kInstallerSuffix)
    return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// Looks at the form alone, so that an unusable text is refused before the download; whether the
// signature holds is settled in check_for_updates. In the bare form a line break inside the text
// is enough to fail, as it is no base64 character.
bool has_signature_shape(std::string_view signature) {
  if (signature.find("untrusted comment:") != std::string_view::npos) return count_lines(signature) >= 4;
  if (signature.size() < 80) return false;
  for (char c : signature)
    if (!is_base64_char(c)) return false;
  return true;
}

// Fills the record as it goes and sets the plan last, so an early return leaves the plan empty.
// Platform values apply to url and signature; version, notes, sha256 and size are read from the
// top level.
ListEvaluation evaluate_update_list(std::string_view current, const Json& list, std::string_view site_origin) {
  ListEvaluation ev;
  UpdateCheck& c = ev.check;
  c.current = std::string(current);

  if (const Json* v = member(list, "version"); v && v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
    c.latest = std::string(s);
  }
  if (const Json* u = platform_or_top(list, "url"); u && u->is_string()) {
    const auto& s = u->get_ref<const std::string&>();
    // An address with another scheme is left out of the record, and a newer version then fails
    // with kNoAddress.
    if (s.rfind("https://", 0) == 0) c.url = s;
  }
  if (const Json* n = member(list, "notes"); n && n->is_string())
    c.notes = first_chars(n->get_ref<const std::string&>(), kMaxNotesChars);

  // If either version cannot be parsed, nothing counts as newer. A list with no version text ends
  // the same way but without a problem.
  auto latest_version = c.latest ? parse_version(*c.latest) : std::nullopt;
  auto current_version = parse_version(current);
  c.newer = latest_version && current_version && compare_versions(*latest_version, *current_version) > 0;

  if (c.latest && !latest_version) {
    c.newer = false;
    c.problem = std::string(kNotAVersion);
  }
  // Leaves before the installer's values are looked at, so a list with nothing newer is not
  // faulted for a missing signature or size.
  if (!c.newer) return ev;

  // c refers to ev.check, so the problem is already in the copy of ev that is returned. newer
  // stays true, which tells a refused update from an absent one.
  auto fail = [&](std::string_view problem) {
    c.problem = std::string(problem);
    return ev;
  };
  if (!c.url) return fail(kNoAddress);
  if (!is_site_desktop_download(site_origin, *c.url)) return fail(kNotOurDownload);

  std::string signature;
  if (const Json* s = platform_or_top(list, "signature"); s && s->is_string())
    signature = std::string(trim_unicode_space(s->get_ref<const std::string&>()));
  if (signature.empty()) return fail(kNotSigned);
  if (!has_signature_shape(signature)) return fail(kNotASignature);

  const Json* sha = member(list, "sha256");
  if (!sha || !sha->is_string()) return fail(kNoSha);
  std::string_view digest = trim_unicode_space(sha->get_ref<const std::string&>());
  if (digest.size() != 64) return fail(kShaNotAHash);
  for (char ch : digest)
    if (!is_hex(ch)) return fail(kShaNotAHash);

  const Json* size = member(list, "size");
  // Non-negative integers read as unsigned; negatives, fractions and texts are no size.
  if (!size || !size->is_number_integer() || (!size->is_number_unsigned() && size->get<int64_t>() < 0))
    return fail(kNoSize);
  uint64_t bytes = size->get<uint64_t>();
  // At most 67108864 bytes, which also means the later plan.size + 1 cannot overflow.
  if (bytes < 1 || bytes > kMaxInstallerBytes) return fail(kBadSize);

  // The hash is put in lower case because it is later compared as text with sha256_hex's result.
  ev.plan = InstallPlan{*c.url, signature, base::to_lower_ascii(digest), bytes};
  return ev;
}

// ".../downloads/desktop/BrightTarn-0.1.4-setup.run" gives "BrightTarn-0.1.4-setup.run"; a text
// without "/" comes back whole. The result points into url, which must outlive it.
std::string_view listed_file_name(std::string_view url) {
  auto slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

base::Result<UpdateCheck> check_for_updates(const UpdaterDeps& deps) {
  // Held until the function returns, downloads included, so a check that waited here sees whether
  // the one before it started an installer.
  std::lock_guard<std::mutex> one_at_a_time(check_mutex());
  if (deps.is_streaming && deps.is_streaming()) return base::Error(std::string(kNotWhileStreaming));
  if (started_check()) return *started_check();

  const base::Clock& clock = deps.clock ? *deps.clock : base::system_clock();
  auto log = [&](std::string_view message) { append_update_log(deps.settings_folder, message, clock); };
  const std::string current(config::kVersion);
  const std::string list_url = std::string(strip_trailing_slashes(deps.site_origin)) + std::string(kListPath);

  // The list.
  auto listed = update_agent(deps.list_timeout, deps.extra_ca_file).get(list_url, kMaxListBytes);
  if (auto* failure = std::get_if<HttpFailure>(&listed)) {
    // A 404 means that nothing has been published; other request failures carry their cause in the
    // problem text.
    if (failure->stage == HttpFailure::Stage::request && failure->status == 404) {
      log("no update list");
      return update_check_problem(current, std::string(kNoList));
    }
    if (failure->stage == HttpFailure::Stage::request) {
      log("could not reach the site");
      return update_check_problem(current, std::string(kCouldNotReach) + failure->text);
    }
    log("update list unreadable");
    return update_check_problem(current, std::string(kListUnreadable));
  }
  auto& answer = std::get<HttpResponse>(listed);
  // With exceptions turned off, broken JSON comes back as a discarded value. A redirect also gets
  // this far as an answer, and its body then has to parse like a list.
  Json list = answer.over_limit ? Json() : Json::parse(answer.body, nullptr, false);
  if (answer.over_limit || list.is_discarded()) {
    log("update list unreadable");
    return update_check_problem(current, std::string(kListUnreadable));
  }

  // What it offers.
  auto ev = evaluate_update_list(current, list, deps.site_origin);
  UpdateCheck& check = ev.check;
  // No plan means either nothing newer or a refused list; the logged newer and problem values tell
  // them apart.
  if (!ev.plan) {
    log(base::format("not installing current=%s latest=%s newer=%s problem=%s", check.current.c_str(),
                     check.latest ? log_value(*check.latest).c_str() : "-", check.newer ? "true" : "false",
                     check.problem ? check.problem->c_str() : "-"));
    return check;
  }
  const InstallPlan& plan = *ev.plan;
  auto problem = [&](std::string text, std::string_view log_line = {}) {
    // Logged before the move below, since the view may point into text.
    log(log_line.empty() ? std::string_view(text) : log_line);
    check.problem = std::move(text);
    return check;
  };

  // The download, held in memory, at most one byte more than announced.
  auto fetched = update_agent(deps.installer_timeout, deps.extra_ca_file).get(plan.url, plan.size + 1);
  if (auto* failure = std::get_if<HttpFailure>(&fetched)) {
    if (failure->stage == HttpFailure::Stage::request)
      return problem(std::string(kCouldNotDownload) + failure->text);
    return problem(std::string(kDownloadStopped) + failure->text);
  }
  const std::string& bytes = std::get<HttpResponse>(fetched).body;
  // Also catches a cut body: with 4113 announced the reader stops at 4114 bytes, and the sizes
  // differ. The reported count is therefore at most one above the announced size.
  if (bytes.size() != plan.size)
    return problem(base::format("the installer was %zu bytes and the update list said %llu", bytes.size(),
                                static_cast<unsigned long long>(plan.size)));

  // The checks.
  // A program of this system only: a Windows installer is never started here.
  if (std::string_view(bytes).substr(0, kProgramMagic.size()) != kProgramMagic)
    return problem(std::string(kNotAProgram), "download was not a program");
  const std::string key = deps.public_key.empty() ? std::string(config::update_public_key()) : deps.public_key;
  auto comment = verified_trusted_comment(key, bytes, plan.signature);
  if (!comment) return problem(comment.error().message, "signature rejected");
  // The signature vouches for one file of one version: an older signed
  // installer offered as a newer version is refused.
  if (auto same = check_trusted_comment(*comment, listed_file_name(plan.url), check.latest.value_or("")); !same) {
    // The name comes from the signed comment and goes through log_value before it is logged; "-"
    // stands for a comment that names no file.
    std::string_view signed_file = comment_file_name(*comment);
    return problem(same.error().message,
                   "signed file did not match file=" + (signed_file.empty() ? "-" : log_value(signed_file)));
  }
  const std::string digest = sha256_hex(bytes);
  if (digest != plan.sha256) return problem(std::string(kShaMismatch), "sha256 did not match");

  // Saved where only this user can reach it, so the file started is the file checked.
  const fs::path parent = deps.installer_parent.empty() ? default_installer_parent() : deps.installer_parent;
  auto saved = save_installer(parent, bytes);
  if (!saved) return problem(std::string(kNotSaved), "could not save the installer");
  log(base::format("verified %zu bytes sha256=%s version=%s", bytes.size(), digest.c_str(),
                   check.latest ? log_value(*check.latest).c_str() : "-"));

  // Started silently, through the folder that was checked, and the application leaves.
  platform::ProcessLauncher& launcher = deps.launcher ? *deps.launcher : platform::system_launcher();
  // The program is named relative to the open folder, so saved must stay alive until the start has
  // returned.
  auto started =
      launcher.start_detached_in(saved->folder_fd(), std::string(kInstallerFileName), {std::string(kSilentSwitch)});
  // Nothing is put in started_check() here, so a later check goes through the whole sequence
  // again.
  if (!started.ok()) return base::Error(std::string(kInstallerDidNotStart) + started.status.message);
  log("installer started");
  // Set before the copy is kept, so that later checks also report started as true.
  check.started = true;
  started_check() = check;
  // Called with the check mutex held: the callback must not run another check on this thread and
  // wait for it, as the mutex is not recursive.
  if (deps.request_exit) deps.request_exit(0);
  return check;
}

void forget_started_installer_for_tests() {
  // Waits for a running check to end before it clears the record.
  std::lock_guard<std::mutex> g(check_mutex());
  started_check().reset();
}

void run_update_check(UpdaterDeps deps) { (void)check_for_updates(deps); }

void check_for_updates_async(UpdaterDeps deps, std::function<void(base::Result<UpdateCheck>)> done) {
  // Held by a shared pointer so that deps and done are still here for the fallback when the thread
  // cannot be made; moved into the closure they would be lost with it.
  auto shared = std::make_shared<std::pair<UpdaterDeps, std::function<void(base::Result<UpdateCheck>)>>>(
      std::move(deps), std::move(done));
  auto handle = base::spawn("brighttarn-update", 2u * 1024 * 1024, [shared] {
    auto& [d, cb] = *shared;
    cb(check_for_updates(d));
  });
  if (handle) {
    // Nobody joins the thread, so the launcher and clock that deps points to, and whatever its
    // callbacks refer to, must outlive the check.
    handle->detach();
    return;
  }
  // The caller is blocked for the whole check here, and done runs before this function returns.
  shared->second(check_for_updates(shared->first));
}

base::Status start_update_check_thread(UpdaterDeps deps) {
  // Unlike the page's check this one has no fallback: if the thread cannot be made, the error is
  // returned and no check runs.
  auto handle = base::spawn("", 2u * 1024 * 1024, [deps = std::move(deps)]() mutable { run_update_check(deps); });
  if (!handle) return handle.error();
  handle->detach();
  return {};
}

}  // namespace updates
