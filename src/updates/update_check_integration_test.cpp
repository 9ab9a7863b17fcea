// The whole update check against a real HTTPS server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "platform/fake/process_launch.h"
#include "testsupport/support.h"
#include "testsupport/tls.h"
#include "updates/testing/minisign_keys.h"
#include "updates/update_check.h"

namespace updates {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using testing::Kind;
using testing::TestKey;

// An HTTPS server on a free loopback port with a thread of its own. A path without a route answers
// 404, and requests are counted per path whether or not a route exists, so a test can show that
// something was not fetched.
class Site {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit Site(const testsupport::TestCa& ca) : server_(ca.cert_file().c_str(), ca.key_file().c_str()) {
    // One route for everything: tests replace what a path answers at any time.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler is copied under the lock and run outside it. A sleeping handler would
      // otherwise hold up on(), hits() and other requests, and OneCheckAtATime could not see
      // overlapping requests.
      Handler h;
      {
        std::lock_guard<std::mutex> g(mutex_);
        hits_[req.path]++;
        auto it = routes_.find(req.path);
        if (it != routes_.end()) h = it->second;
      }
      if (h) {
        h(req, res);
      } else {
        res.status = 404;
      }
    });
    // Binding comes before the thread starts, so the port is known once the constructor returns.
    // The wait below keeps a test from sending requests or stopping the server before it runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Site() {
    // stop() makes the listening call return; without it the join would wait for ever, and
    // destroying an unjoined thread would end the process.
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string download(const std::string& name) const { return origin() + "/downloads/desktop/" + name; }

  // Replaces an earlier route for the same path; requests that arrive later get the new handler.
  void on(const std::string& path, Handler h) {
    std::lock_guard<std::mutex> g(mutex_);
    routes_[path] = std::move(h);
  }
  void serve(const std::string& path, std::string body, int status = 200, std::string type = "application/json") {
    // Captured by value, because the handler runs on a server thread long after serve() has
    // returned.
    on(path, [body, status, type](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  int hits(const std::string& path) {
    std::lock_guard<std::mutex> g(mutex_);
    // Looking up a path that was not requested adds it with a count of 0, which is why this method
    // is not const.
    return hits_[path];
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  // Guards routes_ and hits_, which the server's threads and the test's thread both use.
  std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, int> hits_;
};

// Worked out here on its own, as the updater's function of this name is private to its source
// file.
std::string sha256_hex(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base::hex(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

// Returns the messages without their time stamps: "1700000000 no update list" becomes "no update
// list". The stamp is checked on each line, so text that broke out onto a line of its own would
// show up as an extra entry or a wrong stamp.
std::vector<std::string> log_messages(const fs::path& folder) {
  std::vector<std::string> out;
  std::istringstream in(testsupport::read_file(folder / "update.log"));
  for (std::string line; std::getline(in, line);) {
    auto sp = line.find(' ');
    EXPECT_NE(sp, std::string::npos);
    EXPECT_EQ(line.substr(0, sp), "1700000000");
    out.push_back(line.substr(sp + 1));
  }
  return out;
}

// Gives each test its own site, key, folders, launcher and clock, with deps_ wired to them. Tests
// change deps_ or the routes and then run a check; exits_ and launcher_ show whether an installer
// got as far as starting.
class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxies named in the environment lead nowhere: the updater must not use them.
    proxy_port_ = closed_port();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port_);
    // The environment belongs to the whole process, so TearDown removes these again. Clearing the
    // exception lists matters too: one that covered loopback would hide a use of the proxy.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) setenv(name, proxy.c_str(), 1);
    for (const char* name : {"NO_PROXY", "no_proxy"}) unsetenv(name);
    // The record of a started installer also outlives a test; left in place, the next check would
    // answer from it without asking the site.
    forget_started_installer_for_tests();
    // Just enough to pass the header test: 4 bytes of magic, 4094 of filler and 16 of text make
    // 4114 bytes. No system can run it.
    installer_ =
        "\x7f"
        "ELF" +
        std::string(4094, '\x90') + "BrightTarn 0.1.4";
    // The trailing slash is there to show that the updater copes with one.
    deps_.site_origin = site_.origin() + "/";
    deps_.settings_folder = dir_ / "settings";
    deps_.is_streaming = [] { return false; };
    deps_.request_exit = [this](int code) { exits_.push_back(code); };
    deps_.launcher = &launcher_;
    deps_.installer_parent = dir_ / "runtime";
    std::filesystem::create_directory(deps_.installer_parent);
    deps_.public_key = key_.public_key_setting();
    deps_.clock = &clock_;
    deps_.list_timeout = std::chrono::seconds(5);
    deps_.installer_timeout = std::chrono::seconds(5);
    // The site's certificate comes from a test authority that the system's store does not know.
    deps_.extra_ca_file = ca_.ca_file().string();
  }

  // Signed as the site signs: minisign's own trusted comment, which names the file.
  std::string signed_as(const std::string& bytes, const std::string& name) const {
    return key_.sign(bytes, Kind::prehashed, "timestamp:1700000000\tfile:" + name);
  }
  // Describes the given bytes truthfully in version, signature, hash and size, so a test can spoil
  // one value and be sure which check refuses it. The "v" before the version is stripped by the
  // updater.
  Json list_for(const std::string& bytes, const std::string& name = "BrightTarn-0.1.4-setup.run") {
    return Json{{"version", "v0.1.4"},         {"notes", "Faster start."},
                {"url", site_.download(name)}, {"signature", signed_as(bytes, name)},
                {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
  }
  void publish(const Json& list) { site_.serve("/downloads/desktop/latest.json", list.dump()); }

  UpdateCheck check_ok() {
    auto r = check_for_updates(deps_);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    // A failed check has already been reported; the empty record lets the test go on without
    // reading a missing value.
    return r.ok() ? *r : UpdateCheck{};
  }

  testsupport::TempDir dir_;
  testsupport::TestCa ca_;
  // Declared after ca_, whose certificate files its constructor needs.
  Site site_{ca_};
  TestKey key_;
  platform::fake::FakeLauncher launcher_;
  // In milliseconds; the log shows whole seconds, so the extra 500 are dropped and the stamp is
  // 1700000000.
  base::ManualClock clock_{1'700'000'000'500};
  void TearDown() override {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
  }

  // A loopback port that nothing listens on.
  static int closed_port() {
    // The system picks a free port on bind, getsockname reads it back, and closing the socket
    // without ever listening leaves a port that refuses connections.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  std::vector<int> exits_;
  std::string installer_;
  UpdaterDeps deps_;
  int proxy_port_ = 0;
};

// No route is set, so the site answers 404. The comparison covers the whole record: nothing but
// current and problem may be filled.
TEST_F(UpdateCheckTest, NoListPublished) {
  auto c = check_ok();
  EXPECT_EQ(c, update_check_problem("0.1.3", "no update list is published yet"));
  EXPECT_EQ(log_messages(deps_.settings_folder), std::vector<std::string>{"no update list"});
}

TEST_F(UpdateCheckTest, ListThatCannotBeReadOrReached) {
  // The object is not closed, so the answer arrives but does not parse.
  site_.serve("/downloads/desktop/latest.json", "{\"version\": \"0.1.4\",", 200);
  EXPECT_EQ(check_ok().problem, "the update list could not be read");

  // A second site with its own authority, so both the origin and the CA file have to be switched.
  testsupport::TestCa ca;
  Site broken(ca);
  broken.serve("/downloads/desktop/latest.json", "oops", 500, "text/plain");
  deps_.site_origin = broken.origin();
  deps_.extra_ca_file = ca.ca_file().string();
  auto c = check_ok();
  ASSERT_TRUE(c.problem);
  // The reason phrase is taken from the status line, "HTTP/1.1 500 Internal Server Error" without
  // its first word.
  EXPECT_EQ(*c.problem, "could not reach the site: HTTP status 500 Internal Server Error");
  EXPECT_EQ(c.latest, std::nullopt);
  EXPECT_FALSE(c.newer);

  // A certificate nobody vouches for is not trusted.
  deps_.extra_ca_file.clear();
  // The handshake fails before there is a status, so this counts as not reaching the site.
  c = check_ok();
  ASSERT_TRUE(c.problem);
  EXPECT_EQ(c.problem->rfind("could not reach the site: ", 0), 0u) << *c.problem;
  EXPECT_EQ(log_messages(deps_.settings_folder),
            (std::vector<std::string>{"update list unreadable", "could not reach the site", "could not reach the site"}));
}

TEST_F(UpdateCheckTest, NothingListensOrTheListIsSlow) {
  site_.on("/downloads/desktop/latest.json", [](const httplib::Request&, httplib::Response& res) {
    // Four times the 200 ms limit set below, so time runs out before a status arrives and the
    // failure is one of the request, not of reading.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    res.set_content("{}", "application/json");
  });
  deps_.list_timeout = std::chrono::milliseconds(200);
  auto slow = check_ok();
  ASSERT_TRUE(slow.problem);
  EXPECT_EQ(slow.problem->rfind("could not reach the site: ", 0), 0u) << *slow.problem;

  deps_.site_origin = "https://127.0.0.1:1";
  auto closed = check_ok();
  ASSERT_TRUE(closed.problem);
  EXPECT_EQ(closed.problem->rfind("could not reach the site: ", 0), 0u) << *closed.problem;
}

TEST_F(UpdateCheckTest, RedirectIsNotFollowed) {
  site_.on("/downloads/desktop/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/elsewhere.json");
  });
  site_.serve("/elsewhere.json", list_for(installer_).dump());
  // The redirect itself is taken as the answer, and its body is no JSON. The count below shows
  // that the target was not asked.
  EXPECT_EQ(check_ok().problem, "the update list could not be read");
  EXPECT_EQ(site_.hits("/elsewhere.json"), 0);
}

TEST_F(UpdateCheckTest, NothingNewer) {
  Json list = list_for(installer_);
  // The same as the running version: equal is not newer, and that is no problem either.
  list["version"] = "0.1.3";
  publish(list);
  auto c = check_ok();
  EXPECT_EQ(c.latest, "0.1.3");
  EXPECT_FALSE(c.newer);
  EXPECT_EQ(c.problem, std::nullopt);
  // Notes are filled in before the versions are compared, so they are there without an update.
  EXPECT_EQ(c.notes, "Faster start.");
  EXPECT_EQ(log_messages(deps_.settings_folder),
            std::vector<std::string>{"not installing current=0.1.3 latest=0.1.3 newer=false problem=-"});
  EXPECT_TRUE(launcher_.launches().empty());
}

TEST_F(UpdateCheckTest, RefusedListIsLoggedWithItsProblem) {
  Json list = list_for(installer_);
  list.erase("url");
  publish(list);
  auto c = check_ok();
  EXPECT_EQ(c.problem, "the update list has no installer address");
  // The version was judged newer before the address was found missing, and the refusal does not
  // take that back.
  EXPECT_TRUE(c.newer);
  EXPECT_EQ(log_messages(deps_.settings_folder),
            std::vector<std::string>{
                "not installing current=0.1.3 latest=0.1.4 newer=true problem=the update list has no installer address"});
}

TEST_F(UpdateCheckTest, AListedVersionCannotForgeALogLine) {
  Json list = list_for(installer_);
  // The line feed would start a second log line with a believable stamp. In the log it must appear
  // as \x0a and the spaces as \x20, all on one line.
  list["version"] = "1.0\n1700000000 installer started";
  publish(list);
  EXPECT_EQ(check_ok().problem, "the update list's version is not a version");
  EXPECT_EQ(log_messages(deps_.settings_folder),
            std::vector<std::string>{"not installing current=0.1.3 latest=1.0\\x0a1700000000\\x20installer\\x20started "
                                     "newer=false problem=the update list's version is not a version"});
}

TEST_F(UpdateCheckTest, GoodInstallerIsSavedStartedAndTheAppExits) {
  const std::string name = "BrightTarn-0.1.4-setup.run";
  // The top level describes the same bytes under another name, so a start from the wrong entry
  // would show in the url and the hit count.
  Json list = list_for(installer_, "top-level-is-not-used.run");
  // Replaces url and signature alone; version, sha256 and size still come from the top level.
  list["platforms"] = {{"linux-x86_64", {{"url", site_.download(name)}, {"signature", signed_as(installer_, name)}}}};
  publish(list);
  site_.serve("/downloads/desktop/" + name, installer_, 200, "application/octet-stream");

  auto c = check_ok();
  EXPECT_TRUE(c.started);
  EXPECT_EQ(c.problem, std::nullopt);
  EXPECT_EQ(c.url, site_.download(name));
  EXPECT_EQ(c.latest, "0.1.4");
  EXPECT_EQ(site_.hits("/downloads/desktop/top-level-is-not-used.run"), 0);

  const auto launches = launcher_.launches();
  ASSERT_EQ(launches.size(), 1u);
  const auto& launch = launches[0];
  // Saved in a new private folder of an unpredictable name, started through that folder.
  const fs::path program = launch.program;
  EXPECT_EQ(program.filename(), "BrightTarn-update.run");
  // One new folder lies between the parent and the program.
  EXPECT_EQ(program.parent_path().parent_path(), deps_.installer_parent);
  EXPECT_EQ(program.parent_path().filename().string().rfind("brighttarn-update-", 0), 0u) << program;
  EXPECT_TRUE(launch.through_folder);
  EXPECT_EQ(launch.args, std::vector<std::string>{"/S"});
  EXPECT_EQ(testsupport::read_file(program), installer_);
  struct stat st {};
  ASSERT_EQ(stat(program.parent_path().c_str(), &st), 0);
  // Mode 0700 on the folder and on the file: no one but the owner can enter, read or replace them.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(exits_, std::vector<int>{0});
  const std::vector<std::string> log = {
      "verified " + std::to_string(installer_.size()) + " bytes sha256=" + sha256_hex(installer_) + " version=0.1.4",
      "installer started"};
  EXPECT_EQ(log_messages(deps_.settings_folder), log);

  // A check that waited for this one does not fetch or start a second installer.
  auto again = check_ok();
  // The second check returns the kept record, started included, before it reads the list; the
  // list's hit count therefore stays at 1.
  EXPECT_EQ(again, c);
  EXPECT_EQ(launcher_.launches().size(), 1u);
  EXPECT_EQ(site_.hits("/downloads/desktop/latest.json"), 1);
  EXPECT_EQ(log_messages(deps_.settings_folder), log);
}

TEST_F(UpdateCheckTest, InstallerThatCannotStartOnThisSystem) {
  publish(list_for(installer_));
  site_.serve("/downloads/desktop/BrightTarn-0.1.4-setup.run", installer_, 200, "application/octet-stream");
  deps_.launcher = nullptr;  // the real launcher: this is no real program
  auto r = check_for_updates(deps_);
  ASSERT_FALSE(r.ok());
  // The header passes the updater's test, but the kernel finds no valid ELF file behind it and
  // answers ENOEXEC, error 8.
  EXPECT_EQ(r.error().message, "the installer did not start: Exec format error (os error 8)");
  // The application is asked to leave only after a successful start.
  EXPECT_TRUE(exits_.empty());
  auto log = log_messages(deps_.settings_folder);
  ASSERT_EQ(log.size(), 1u);  // the failed start itself is not logged
  EXPECT_EQ(log[0].rfind("verified ", 0), 0u);
}

// One way for a download to be refused. change_bytes runs before the list is made, so hash, size
// and signature fit the altered bytes; change_list then makes the list disagree with them.
struct DownloadCase {
  const char* name;
  std::function<void(std::string& served)> change_bytes;  // before the list describes them
  std::function<void(Json& list, const std::string& served, const TestKey& other)> change_list;
  std::string problem;
  std::string log;  // empty: the problem text itself
};

TEST_F(UpdateCheckTest, DownloadsThatFailTheirChecks) {
  const std::string file = "BrightTarn-0.1.4-setup.run";
  auto same = [](std::string&) {};
  auto as_is = [](Json&, const std::string&, const TestKey&) {};
  // The texts below contain 4114 and its neighbours 4113 and 4115, so a change to the installer's
  // length must be carried over to them.
  ASSERT_EQ(installer_.size(), 4114u);
  const std::vector<DownloadCase> cases = {
      {"one byte more than announced", same,
       [](Json& list, const std::string& b, const TestKey&) { list["size"] = b.size() - 1; },
       "the installer was 4114 bytes and the update list said 4113", ""},
      {"shorter than announced", same,
       [](Json& list, const std::string& b, const TestKey&) { list["size"] = b.size() + 1; },
       "the installer was 4114 bytes and the update list said 4115", ""},
      {"one byte", [](std::string& b) { b = "\x7f"; }, as_is, "the download is not a program for this system",
       "download was not a program"},
      {"not ELF", [](std::string& b) { b[1] = 'Z'; }, as_is, "the download is not a program for this system",
       "download was not a program"},
      {"a Windows program", [](std::string& b) { b = "MZ" + b.substr(2); }, as_is,
       "the download is not a program for this system", "download was not a program"},
      // The signature holds but names another file: an old signed build offered as new.
      {"0.0.9 offered as 9.9.9", same,
       [this](Json& list, const std::string& b, const TestKey&) {
         // The address and the signed name agree here, and the hash is right; the conflict is
         // between version 9.9.9 and the 0.0.9 in the name.
         list["version"] = "9.9.9";
         list["url"] = site_.download("BrightTarn-0.0.9-setup.run");
         list["signature"] = signed_as(b, "BrightTarn-0.0.9-setup.run");
       },
       "the update signature is for another version", "signed file did not match file=BrightTarn-0.0.9-setup.run"},
      {"0.0.9 renamed to 9.9.9", same,
       [this](Json& list, const std::string& b, const TestKey&) {
         // Now the address fits the version, but the signed comment still names the old file, so
         // the file check refuses it first.
         list["version"] = "9.9.9";
         list["url"] = site_.download("BrightTarn-9.9.9-setup.run");
         list["signature"] = signed_as(b, "BrightTarn-0.0.9-setup.run");
       },
       "the update signature is for another file", "signed file did not match file=BrightTarn-0.0.9-setup.run"},
      {"a comment without a file name", same,
       [this](Json& list, const std::string& b, const TestKey&) {
         // The signature itself is good, so the refusal can come only from the comment.
         list["signature"] = key_.sign(b, Kind::prehashed, "BrightTarn 0.1.4");
       },
       "the update signature does not name the installer's file", "signed file did not match file=-"},
      {"signed by another key", same,
       [](Json& list, const std::string& b, const TestKey& other) { list["signature"] = other.sign(b); },
       "the installer's signature does not match", "signature rejected"},
      {"signature that cannot be read", same,
       [](Json& list, const std::string&, const TestKey&) { list["signature"] = std::string(88, 'A'); },
       "the update signature could not be read", "signature rejected"},
      {"wrong sha256", same,
       [](Json& list, const std::string&, const TestKey&) { list["sha256"] = std::string(64, '0'); },
       "the installer did not match the published sha256", "sha256 did not match"},
  };
  // Made once for the whole table; it differs from key_, whose public half the updater is given.
  const TestKey other;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case, so exactly one line is expected at the end.
    testsupport::TempDir settings;
    deps_.settings_folder = settings.path();
    std::string served = installer_;
    c.change_bytes(served);
    Json list = list_for(served, file);
    c.change_list(list, served, other);
    publish(list);
    const std::string url = list["url"].get<std::string>();
    // Read from the list after change_list, as some cases move the installer to another path.
    site_.serve(url.substr(url.find("/downloads/")), served, 200, "application/octet-stream");
    auto result = check_ok();
    EXPECT_EQ(result.problem, c.problem);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(log_messages(settings.path()), std::vector<std::string>{c.log.empty() ? c.problem : c.log});
  }
  EXPECT_TRUE(launcher_.launches().empty());
  // Checked after the whole table: no case may have started a program or asked the application to
  // leave.
  EXPECT_TRUE(exits_.empty());
}

TEST_F(UpdateCheckTest, DownloadRequestAndReadFailures) {
  Json list = list_for(installer_);
  publish(list);
  // 404 for the installer: the request failed.
  auto missing = check_ok();
  EXPECT_EQ(missing.problem, "could not download the installer: HTTP status 404 Not Found");

  // The body stops half way: a read failure.
  site_.on("/downloads/desktop/BrightTarn-0.1.4-setup.run", [this](const httplib::Request&, httplib::Response& res) {
    // Announces the full 4114 bytes but sends 100 and hangs up. The status and headers are in by
    // then, so the failure counts as one of reading the body.
    res.set_content_provider(installer_.size(), "application/octet-stream",
                             [this](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // hang up
                               sink.write(installer_.data(), 100);
                               return true;
                             });
  });
  auto cut = check_ok();
  ASSERT_TRUE(cut.problem);
  EXPECT_EQ(cut.problem->rfind("the installer download stopped: ", 0), 0u) << *cut.problem;
}

TEST_F(UpdateCheckTest, WhileStreamingNothingIsAskedOrLogged) {
  publish(list_for(installer_));
  deps_.is_streaming = [] { return true; };
  auto r = check_for_updates(deps_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "not while a stream is running");
  // The refusal comes before the first request and the first log line, so neither leaves a trace.
  EXPECT_EQ(site_.hits("/downloads/desktop/latest.json"), 0);
  EXPECT_FALSE(fs::exists(deps_.settings_folder / "update.log"));
}

TEST_F(UpdateCheckTest, ClockBefore1970WritesNoLogButChecks) {
  // One second before the epoch. The check must still run to its end without a log.
  base::ManualClock early(-1000);
  deps_.clock = &early;
  EXPECT_EQ(check_ok().problem, "no update list is published yet");
  EXPECT_FALSE(fs::exists(deps_.settings_folder / "update.log"));
}

TEST_F(UpdateCheckTest, OneCheckAtATime) {
  // in_flight counts the requests being answered at the moment, most its highest value. The 100 ms
  // pause gives checks that were not held apart time to overlap.
  std::atomic<int> in_flight{0}, most{0};
  site_.on("/downloads/desktop/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    int now = ++in_flight;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --in_flight;
    res.status = 404;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([this] { (void)check_for_updates(deps_); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  // The waiting checks are not dropped: after a 404 there is no started installer to answer for
  // them, so each makes its own request and log line.
  EXPECT_EQ(log_messages(deps_.settings_folder).size(), 3u);
}

TEST_F(UpdateCheckTest, PageCheckAnswersOnceFromItsOwnThread) {
  std::mutex m;
  std::vector<std::string> answers;
  std::thread::id answered_on;
  // The callback refers to locals of this test, so the test must not end before the callback has
  // run; the wait below sees to that.
  check_for_updates_async(deps_, [&](base::Result<UpdateCheck> r) {
    std::lock_guard<std::mutex> g(m);
    answers.push_back(r.ok() ? r->problem.value_or("-") : r.error().message);
    answered_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        std::lock_guard<std::mutex> g(m);
        return !answers.empty();
      },
      std::chrono::seconds(10)));
  // Leaves a second, unwanted answer a little time to arrive before the answers are compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(answers, std::vector<std::string>{"no update list is published yet"});
  EXPECT_NE(answered_on, std::this_thread::get_id());
}

TEST_F(UpdateCheckTest, TrayThreadRunsTheCheck) {
  ASSERT_TRUE(start_update_check_thread(deps_).ok());
  EXPECT_TRUE(testsupport::eventually([&] { return fs::exists(deps_.settings_folder / "update.log"); },
                                      std::chrono::seconds(10)));
  // A second check waits for the thread's to end.
  (void)check_for_updates(deps_);
  EXPECT_EQ(log_messages(deps_.settings_folder), (std::vector<std::string>{"no update list", "no update list"}));
}

}  // namespace
}  // namespace updates
