// The site probe against real servers on loopback.

#include "app/site_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "shell/fake.h"
#include "testsupport/tls.h"

namespace app {
namespace {

using namespace std::chrono_literals;

// An HTTPS server of the test's own on 127.0.0.1 and a free port.
class Site {
 public:
  // The certificate and key decide whether the probe's TLS handshake succeeds, so a test picks
  // them to match its ca_file or not.
  Site(const testsupport::fs::path& cert, const testsupport::fs::path& key) : svr_(cert.c_str(), key.c_str()) {}
  template <class Setup>
  void start(Setup setup) {
    // Routes go in before the listening thread starts. Binding comes first as well, so port_ is
    // known to origin(), and the wait of up to 5 s keeps a probe from arriving before the server
    // runs.
    setup(svr_);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    testsupport::eventually([&] { return svr_.is_running(); }, 5s);
  }
  ~Site() {
    // listen_after_bind blocks its thread until stop() is called, so stopping has to come before
    // the join.
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::SSLServer svr_;
  int port_ = 0;
  std::thread thread_;
};

// A TCP server that accepts and then either says nothing or sends bytes that are not HTTP.
class RawServer {
 public:
  // An empty reply selects the silent behaviour; anything else is written once to each connection,
  // which is then closed.
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    // sin_port was left at zero, so the kernel picked a free port; getsockname reads back which
    // one.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        // A failing accept is how the loop normally ends: the destructor shuts the listening
        // socket down under it.
        if (c < 0) return;
        if (stop_) {
          ::close(c);
          return;
        }
        if (!reply_.empty()) {
          (void)!write(c, reply_.data(), reply_.size());
          ::shutdown(c, SHUT_RDWR);
          ::close(c);
        } else {
          held_.push_back(c);  // silent: keep it open until the test ends
        }
      }
    });
  }
  ~RawServer() {
    // Set before the shutdown, so that a connection accepted during teardown is closed and ends
    // the loop instead of being served.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The thread appends to held_, so it must be finished before the list is walked and its
    // sockets closed.
    thread_.join();
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// Lets the kernel choose a port by binding to port zero, notes the number and gives it back, so
// that a connection to it is refused.
int unused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // nothing listens there now
  return ntohs(a.sin_port);
}

class SiteProbe : public ::testing::Test {
 protected:
  testsupport::TestCa ca;
  // Trusts the test's own authority, and shortens the 6 s default deadline to 2 s so that a
  // failing probe does not hold up the run.
  ProbeOptions options() {
    ProbeOptions o;
    o.deadline = 2s;
    o.ca_file = ca.ca_file().string();
    return o;
  }
};

TEST_F(SiteProbe, AnyHttpStatusIsReachable) {
  for (int status : {200, 204, 400, 404, 405, 500, 503}) {
    Site site(ca.cert_file(), ca.key_file());
    // Atomic because the handler writes it on a server thread while the test reads it on its own.
    std::atomic<bool> was_head{false};
    site.start([&](httplib::Server& s) {
      // httplib routes HEAD requests to Get handlers, so the handler itself has to look at the
      // method.
      s.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
        was_head = req.method == "HEAD";
        res.status = status;
      });
    });
    auto out = probe_origin(site.origin(), options());
    EXPECT_TRUE(out.reachable) << status << ": " << out.detail;
    EXPECT_EQ(out.status, status);
    EXPECT_TRUE(was_head) << "the probe asks with HEAD";
  }
}

TEST_F(SiteProbe, RedirectsAreFollowedUpToFive) {
  Site site(ca.cert_file(), ca.key_file());
  site.start([](httplib::Server& s) {
    // /hop/N redirects N more times, then answers 200.
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int left = std::stoi(req.matches[1]);
      if (left == 0)
        res.status = 200;
      else
        res.set_redirect("/hop/" + std::to_string(left - 1));
    });
  });
  // /hop/5 goes through 4, 3, 2, 1 and 0: five redirects, exactly the default max_redirects, and
  // then the 200.
  auto five = probe_origin(site.origin() + "/hop/5", options());
  EXPECT_TRUE(five.reachable) << five.detail;
  EXPECT_EQ(five.status, 200);
  // The sixth redirect exceeds the limit. A redirect status did arrive, so status > 0 alone would
  // call this reachable; the check for CURLE_TOO_MANY_REDIRECTS is what turns it down.
  auto six = probe_origin(site.origin() + "/hop/6", options());
  EXPECT_FALSE(six.reachable) << "the redirect limit reached";
}

TEST_F(SiteProbe, TransportFailuresAreUnreachable) {
  {
    auto out = probe_origin("https://127.0.0.1:" + std::to_string(unused_port()), options());
    EXPECT_FALSE(out.reachable) << "refused connection";
    EXPECT_EQ(out.status, 0);
    EXPECT_FALSE(out.detail.empty());
  }
  {
    // The connection is accepted but the TLS handshake never gets an answer, so only the deadline
    // can end the probe. It is 300 ms here, and the 3 s bound leaves room for a slow machine.
    RawServer silent("");
    auto o = options();
    o.deadline = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto out = probe_origin("https://127.0.0.1:" + std::to_string(silent.port()), o);
    EXPECT_FALSE(out.reachable) << "silent server";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the deadline bounds the wait";
  }
  {
    // This server would answer 200, but its certificate is not covered by the ca_file in
    // options(), so the handshake fails before any status arrives.
    Site stranger(ca.stranger_cert_file(), ca.stranger_key_file());
    stranger.start([](httplib::Server& s) {
      s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    });
    auto out = probe_origin(stranger.origin(), options());
    EXPECT_FALSE(out.reachable) << "a certificate nobody vouches for";
  }
  {
    // A plain http URL, so that the bytes reach libcurl's HTTP parser rather than its TLS layer.
    RawServer garbage("this is not a web server\r\n\r\n");
    auto out = probe_origin("http://127.0.0.1:" + std::to_string(garbage.port()), options());
    EXPECT_FALSE(out.reachable) << "bytes that are not HTTP: " << out.status;
  }
  {
    // Over https the reply lands in the handshake instead, and fails there.
    RawServer garbage("\x16\x03\x01 nonsense");
    auto out = probe_origin("https://127.0.0.1:" + std::to_string(garbage.port()), options());
    EXPECT_FALSE(out.reachable) << "not TLS";
  }
  EXPECT_FALSE(probe_origin("not a url", options()).reachable);
}

TEST_F(SiteProbe, TheSitesOwnCertificateCanStandInForTheAuthority) {
  Site site(ca.cert_file(), ca.key_file());
  site.start([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  });
  auto o = options();
  // ca_file names the server's own certificate here instead of the authority's, and verification
  // must accept that too.
  o.ca_file = ca.cert_file().string();
  EXPECT_TRUE(probe_origin(site.origin(), o).reachable);
}

TEST_F(SiteProbe, OnlyNoAnswerSendsTheMainWindowToTheFallbackPage) {
  auto app = shell::fake::FakeApp::create();
  auto main = app->add_window("main");
  Site site(ca.cert_file(), ca.key_file());
  site.start([](httplib::Server& s) {
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  });
  // A 503 is still an answer, so the window must stay where it is.
  probe_site(app, site.origin(), options());
  EXPECT_TRUE(main->navigations().empty());

  probe_site(app, "https://127.0.0.1:" + std::to_string(unused_port()), options());
  EXPECT_EQ(main->navigations(), std::vector<std::string>{"brighttarn-local://localhost/index.html"});

  // A failed navigation, or no window at all, is not an error.
  main->failures().fail("navigate");
  // Neither this call nor the one after the window's removal has a result to check: probe_site
  // returns nothing, and the test passes if both calls come back normally.
  probe_site(app, "https://127.0.0.1:" + std::to_string(unused_port()), options());
  app->remove_window("main");
  probe_site(app, "https://127.0.0.1:" + std::to_string(unused_port()), options());
}

TEST(RetrySite, SendsTheMainWindowBackToTheSite) {
  auto app = shell::fake::FakeApp::create();
  auto none = retry_site(*app, "https://brighttarn.app");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "no window");

  auto main = app->add_window("main");
  EXPECT_TRUE(retry_site(*app, "https://brighttarn.app").ok());
  // The origin was given without a path, so the navigation carries the added slash.
  EXPECT_EQ(main->navigations(), std::vector<std::string>{"https://brighttarn.app/"});

  // Fails in parse_url, before any navigation is tried.
  EXPECT_FALSE(retry_site(*app, "nonsense").ok());
  main->failures().fail("navigate", "the web view refused");
  auto refused = retry_site(*app, "https://brighttarn.app");
  ASSERT_FALSE(refused.ok());
  // The window's own error comes through unchanged.
  EXPECT_EQ(refused.error().message, "the web view refused");
}

}  // namespace
}  // namespace app
