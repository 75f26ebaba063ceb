// Entries that reach the real web: https:// hosts over verified TLS against
// a real nginx with certificates of a private CA, host texts with a port of
// their own, and IPv6 hosts. A refused certificate, a server that speaks no
// TLS and one that never answers the handshake are failed hits that reach
// no page, and every entry is rescheduled as after any hit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "engine/hostile_support.h"
#include "engine/tls_servers.h"
#include "support/loopback_peer.h"
#include "support/odbc_db.h"
#include "support/process.h"
#include "support/test_paths.h"

namespace {

using hostile::CountOf;
using hostile::HitSection;
using testsupport::Exec;
using testsupport::LocalTimestamp;
using testsupport::ParseLocalTimestamp;
using testsupport::Query;
using testsupport::TestDb;

constexpr int kInterval = 3600;

const testing::Environment* const kServers = testing::AddGlobalTestEnvironment(new TlsServers);

class TlsHits : public testing::Test {
 protected:
  void SetUp() override {
    db_ = testsupport::MakeDbForCurrentTest("sqlite");
    testsupport::CreateScheduleTable(db_);
    tag_ = db_.dsn;
  }

  void AddEntry(int id, const std::string& host, int port, const std::string& object,
                const std::string& user = "NULL", const std::string& password = "NULL") {
    std::string next = LocalTimestamp(-1000 + id);  // met in the order added
    ASSERT_TRUE(Exec(db_, "insert into schedule_2 (id, i_user, i_pass, i_port, i_object, i_host, "
                          "i_timeout, i_interval, i_next, i_start, i_stop) values (" +
                              std::to_string(id) + ", " + user + ", " + password + ", " +
                              std::to_string(port) + ", '" + object + "', '" + host + "', 30, " +
                              std::to_string(kInterval) + ", '" + next + "', 0, 1)"));
    stored_[id] = next;
  }

  std::vector<std::string> Args(std::vector<std::string> extra) {
    std::vector<std::string> args = db_.Args();
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::vector<std::string> Env() {
    std::vector<std::string> env = testsupport::OdbcEnv();
    env.push_back("SSL_CERT_FILE=" + TlsServers::dir() + "/ca.pem");
    return env;
  }

  // This test's lines of the access log, without the time:
  // "user" "request" status protocol.
  std::vector<std::string> LogLines() {
    std::vector<std::string> mine;
    std::stringstream log(TlsServers::AccessLog());
    for (std::string line; std::getline(log, line);)
      if (line.find(tag_) != std::string::npos) mine.push_back(line.substr(line.find(' ') + 1));
    return mine;
  }

  void ExpectAllMovedOn() {
    for (auto& row : Query(db_, "select id, i_next from schedule_2")) {
      int id = std::stoi(row[0]);
      EXPECT_EQ(ParseLocalTimestamp(row[1].substr(0, 19)),
                ParseLocalTimestamp(stored_[id]) + kInterval)
          << "entry " << id;
    }
  }

  TestDb db_;
  std::string tag_;
  std::map<int, std::string> stored_;
};

TEST_F(TlsHits, VerifiedPagesAreFetchedAndRefusedCertificatesReachNoPage) {
  const std::string valid = std::to_string(TlsServers::Port("valid"));
  const std::string plain = std::to_string(TlsServers::Port("plain"));
  auto object = [&](int id) { return "/index.html?" + tag_ + "-" + std::to_string(id); };
  testsupport::LoopbackPeer silent([](int fd) {
    testsupport::ReadToClose(fd, 60000);  // takes the hello, never answers
  });

  AddEntry(1, "https://localhost:" + valid, 0, object(1));
  AddEntry(2, "HTTPS://localhost:" + valid, 0, "/private/index.html?" + tag_ + "-2", "'alice'",
           "'secret'");
  AddEntry(3, "https://127.0.0.1:" + valid, 0, object(3));
  AddEntry(4, "https://[::1]:" + valid, 0, object(4));
  // The entry's port is tried when the text's own port refuses.
  AddEntry(5, "https://localhost:" + std::to_string(testsupport::UnusedPort()), std::stoi(valid),
           object(5));
  AddEntry(6, "https://localhost:" + std::to_string(TlsServers::Port("expired")), 0, object(6));
  AddEntry(7, "https://localhost:" + std::to_string(TlsServers::Port("wrongname")), 0, object(7));
  AddEntry(8, "https://localhost:" + std::to_string(TlsServers::Port("untrusted")), 0, object(8));
  AddEntry(9, "https://localhost:" + plain, 0, object(9));
  AddEntry(10, "https://127.0.0.1:" + std::to_string(silent.port()), 0, object(10));
  // IPv6 and host texts with a port, over plain HTTP.
  AddEntry(11, "::1", std::stoi(plain), object(11));
  AddEntry(12, "http://[::1]:" + plain, 0, object(12));
  AddEntry(13, "localhost:" + plain, 0, object(13));
  AddEntry(14, "https://", 0, object(14));
  AddEntry(15, "https://localhost:99999", 0, object(15));

  auto r = testsupport::RunJantor(Args({"-i", "4", "-r", "1", "-v"}), Env(), 150000);
  ASSERT_EQ(r.status, 0) << r.out;

  auto lines = LogLines();
  std::sort(lines.begin(), lines.end());
  auto ok = [&](int id, const std::string& user = "-") {
    return "\"" + user + "\" \"GET " + object(id) + " HTTP/1.0\" 200 ";
  };
  std::vector<std::string> expected = {
      "\"alice\" \"GET /private/index.html?" + tag_ + "-2 HTTP/1.0\" 200 TLSv1.3",
      ok(1) + "TLSv1.3",
      ok(11) + "-",  // plain HTTP: no TLS protocol
      ok(12) + "-",
      ok(13) + "-",
      ok(3) + "TLSv1.3",
      ok(4) + "TLSv1.3",
      ok(5) + "TLSv1.3",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);

  // The verbose line shows the scheme and the host without it.
  EXPECT_NE(r.out.find("Hitting - https://alice:secret@localhost:" + valid + ":0/private/"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Hitting - http://[::1]:" + plain + ":0" + object(12)), std::string::npos);
  for (int id : {1, 2, 3, 4, 5, 11, 12, 13})
    EXPECT_NE(HitSection(r.out, object(id)).find("(Successful)"), std::string::npos) << id;
  const std::map<int, std::string> refused = {
      {6, "TLS with localhost failed - certificate has expired\r\n"},
      {7, "TLS with localhost failed - hostname mismatch\r\n"},
      {8, "TLS with localhost failed - unable to get local issuer certificate\r\n"},
      {9, "TLS with localhost failed - "},
      {10, "TLS with 127.0.0.1 failed - timed out\r\n"},
      {14, "Host https:// refused - no host name\r\n"},
      {15, "Host https://localhost:99999 refused - bad port\r\n"},
  };
  for (auto& [id, trace] : refused) {
    std::string section = HitSection(r.out, object(id));
    EXPECT_EQ(CountOf(section, trace), 1) << section;
    EXPECT_NE(section.find("(Hit Failed)"), std::string::npos) << section;
    EXPECT_NE(section.find("***** Setting Error 1900 *****"), std::string::npos) << section;
  }
  ExpectAllMovedOn();
}

// A name that the resolver knows only as ::1 (a hosts file of the test's
// own, in a mount namespace of jantor's own) is reached over IPv6.
TEST_F(TlsHits, ANameThatResolvesToIpv6OnlyIsReached) {
  if (geteuid() != 0) GTEST_SKIP() << "a hosts file of the test's own needs root";
  const int plain = TlsServers::Port("plain");
  std::string hosts = TlsServers::dir() + "/hosts-" + tag_;
  std::ofstream(hosts) << "127.0.0.1 localhost\n::1 v6only.jantor.test\n";
  AddEntry(1, "v6only.jantor.test", plain, "/index.html?" + tag_ + "-1");
  std::vector<std::string> argv = {
      "/usr/bin/unshare", "-m", "/bin/sh", "-c",
      "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts, JANTOR_BIN};
  for (auto& a : Args({"-i", "4", "-r", "1", "-v"})) argv.push_back(a);
  auto r = testsupport::Run(argv, Env(), 60000);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(LogLines(), std::vector<std::string>{"\"-\" \"GET /index.html?" + tag_ +
                                                 "-1 HTTP/1.0\" 200 -"});
  EXPECT_NE(r.out.find("(Successful)"), std::string::npos) << r.out;
  ExpectAllMovedOn();
}

// An entry's own web call takes the same ways as a GET: over verified TLS
// and to IPv6 addresses. nginx answers a static file's POST and DELETE with
// 405, having read the request, and its HEAD with 200.
TEST_F(TlsHits, WebCallsGoOverTlsAndIpv6) {
  testsupport::CreateScheduleTableWithCalls(db_, "calls");
  const std::string valid = std::to_string(TlsServers::Port("valid"));
  const std::string plain = std::to_string(TlsServers::Port("plain"));
  auto object = [&](int id) { return "/index.html?" + tag_ + "-" + std::to_string(id); };
  struct Call {
    std::string host, method, headers, body, logged;
  };
  const std::vector<Call> calls = {
      {"https://localhost:" + valid, "post", "Content-Type: application/json", "{\"a\": 1}",
       "\"POST " + object(1) + " HTTP/1.0\" 405 TLSv1.3"},
      {"https://[::1]:" + valid, "DELETE", "X-Reason: cleanup", "",
       "\"DELETE " + object(2) + " HTTP/1.0\" 405 TLSv1.3"},
      {"http://[::1]:" + plain, "HEAD", "", "", "\"HEAD " + object(3) + " HTTP/1.0\" 200 -"},
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    ASSERT_TRUE(Exec(db_, "insert into calls (id, i_port, i_object, i_host, i_timeout, i_interval, "
                          "i_next, i_start, i_stop, i_method, i_headers, i_body) values (" +
                              std::to_string(i + 1) + ", 0, '" + object(static_cast<int>(i + 1)) +
                              "', '" + c.host + "', 30, 3600, '" + LocalTimestamp(-100) +
                              "', 0, 1, '" + c.method + "', '" + c.headers + "', '" + c.body +
                              "')"));
  }
  auto r = testsupport::RunJantor(Args({"-t", "calls", "-i", "4", "-r", "1", "-q"}), Env(), 60000);
  ASSERT_EQ(r.status, 0) << r.out;
  auto lines = LogLines();
  for (const Call& c : calls)
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "\"-\" " + c.logged), 1)
        << c.logged << " in\n" << testing::PrintToString(lines);
}

}  // namespace
