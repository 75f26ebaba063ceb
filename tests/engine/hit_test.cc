// The whole job end to end: due entries of a real table are hit with
// HTTP/1.0 GETs against a real nginx (the nginx fixture) or a scripted
// peer, the outcome is reported, and every entry is rescheduled.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "support/loopback_peer.h"
#include "support/odbc_db.h"
#include "support/private_network.h"
#include "support/process.h"

namespace {

using testsupport::CountOf;
using testsupport::Exec;
using testsupport::LocalTimestamp;
using testsupport::ParseLocalTimestamp;
using testsupport::Query;
using testsupport::TestDb;

using testsupport::NginxPort;

class Hits : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = testsupport::MakeDbForCurrentTest(GetParam());
    testsupport::CreateScheduleTable(db_);
    tag_ = db_.dsn;  // unique per test: marks this test's lines in the shared log
  }

  // Adds an entry due 100 s ago (or at `next`), rescheduled by an hour.
  void AddEntry(int id, const std::string& host, int port, const std::string& object,
                const std::string& user = "NULL", const std::string& password = "NULL",
                const std::string& next = "") {
    std::string when = next.empty() ? "'" + LocalTimestamp(-100) + "'" : next;
    ASSERT_TRUE(Exec(db_,
                     "insert into schedule_2 (id, i_user, i_pass, i_port, i_object, i_host, "
                     "i_timeout, i_interval, i_next, i_start, i_stop) values (" +
                         std::to_string(id) + ", " + user + ", " + password + ", " +
                         std::to_string(port) + ", '" + object + "', '" + host + "', 30, 3600, " +
                         when + ", 0, 1)"));
    stored_[id] =
        Query(db_, "select i_next from schedule_2 where id = " + std::to_string(id))[0][0];
  }

  std::string Path(const std::string& path) { return path + "?" + tag_; }

  testsupport::RunResult Jantor(std::vector<std::string> extra) {
    std::vector<std::string> args = db_.Args();
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::RunJantor(args, testsupport::OdbcEnv(), 120000);
  }

  // Lines of the nginx log that belong to this test.
  std::vector<std::string> LogLines() {
    std::vector<std::string> mine;
    std::stringstream log(testsupport::NginxAccessLog());
    for (std::string line; std::getline(log, line);)
      if (line.find(tag_) != std::string::npos) mine.push_back(line.substr(line.find(' ') + 1));
    return mine;
  }

  void ExpectMovedOnByAnHour(int id) {
    auto rows = Query(db_, "select i_next from schedule_2 where id = " + std::to_string(id));
    EXPECT_EQ(ParseLocalTimestamp(rows[0][0].substr(0, 19)),
              ParseLocalTimestamp(stored_[id].substr(0, 19)) + 3600)
        << "entry " << id;
  }

  TestDb db_;
  std::string tag_;
  std::map<int, std::string> stored_;
};

TEST_P(Hits, DueEntriesAreRequestedWithTheirCredentialsAndRescheduled) {
  int port = NginxPort();
  AddEntry(1, "127.0.0.1", port, Path("/hello.txt"));
  AddEntry(2, "127.0.0.1", port, Path("/private/index.html"), "'alice'", "'secret'");
  AddEntry(3, "127.0.0.1", port, Path("/private/"), "'alice'", "'wrong'");
  AddEntry(4, "127.0.0.1", port, Path("/not-due.txt"), "NULL", "NULL",
           "'" + LocalTimestamp(+3600) + "'");
  AddEntry(5, "127.0.0.1", port, Path("/private/"), "''", "'secret'");
  auto r = Jantor({"-i", "4", "-r", "1", "-v"});
  ASSERT_EQ(r.status, 0) << r.out;

  auto lines = LogLines();
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected = {
      "\"-\" \"GET " + Path("/hello.txt") + " HTTP/1.0\" 200",
      "\"-\" \"GET " + Path("/private/") + " HTTP/1.0\" 401",
      "\"alice\" \"GET " + Path("/private/") + " HTTP/1.0\" 401",
      "\"alice\" \"GET " + Path("/private/index.html") + " HTTP/1.0\" 200",
  };
  EXPECT_EQ(lines, expected);
  // A refusal by the server is still a hit that was made.
  EXPECT_EQ(CountOf(r.out, "\r\n   (Successful)\r\n"), 4) << r.out;
  EXPECT_EQ(CountOf(r.out, "(Hit Failed)"), 0);
  EXPECT_NE(r.out.find("Server said - HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("Server said - HTTP/1.1 401 Unauthorized\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("\r\n\r\nsecret page\n\r\n"), std::string::npos);
  for (int id : {1, 2, 3, 5}) ExpectMovedOnByAnHour(id);
  EXPECT_EQ(Query(db_, "select i_next from schedule_2 where id = 4")[0][0], stored_[4]);
}

TEST_P(Hits, VerboseHitLinesShowTheEntryAndItsPort) {
  int port = NginxPort();
  AddEntry(1, "127.0.0.1", port, Path("/private/index.html"), "'alice'", "'secret'");
  auto r = Jantor({"-i", "4", "-r", "1", "-v"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string p = std::to_string(port);
  std::string object = Path("/private/index.html");
  EXPECT_NE(r.out.find("Hitting - http://alice:secret@127.0.0.1:" + p + object +
                       " with 30s timeout.\r\n-127.0.0.1- -" + object + "- -alice- -secret- *" + p +
                       "*\r\n"),
            std::string::npos)
      << r.out;
}

TEST_P(Hits, WithoutVerboseOnlyTheLowerLayersSpeak) {
  AddEntry(1, "127.0.0.1", NginxPort(), Path("/hello.txt"));
  auto r = Jantor({"-i", "4", "-r", "1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Hitting"), std::string::npos);
  EXPECT_EQ(r.out.find("Successful"), std::string::npos);
  EXPECT_EQ(r.out.find("Server said"), std::string::npos);
  EXPECT_NE(r.out.find("head="), std::string::npos) << r.out;
  // Port 80 refuses, so the socket layer and then the fallback to the
  // entry's port both show that attempt's error. Standard error is a pipe,
  // on which the process's first error text changes errno.
  EXPECT_EQ(r.err.rfind("Connection refused\nConnection refused\n", 0), 0u) << r.err;
  EXPECT_EQ(LogLines().size(), 1u);
  ExpectMovedOnByAnHour(1);
}

TEST_P(Hits, ObjectWithoutSlashIsWarnedAboutAndSentAsItIs) {
  testsupport::LoopbackPeer peer([&](int fd) {
    peer.Record(testsupport::ReadUntil(fd, "\r\n\r\n"));
    testsupport::SendAll(fd, "HTTP/1.0 404 Not Found\r\n\r\n");
  });
  AddEntry(1, "127.0.0.1", peer.port(), "jobs/purge");
  auto r = Jantor({"-i", "4", "-r", "1", "-v"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("with 30s timeout.\r\nWarning - Object missing / - hit not likely to "
                       "succeed\r\n\r\n-127.0.0.1- -jobs/purge- -- -- *"),
            std::string::npos)
      << r.out;
  ASSERT_TRUE(peer.WaitServed(1));
  EXPECT_EQ(peer.records()[0], "GET jobs/purge HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  ExpectMovedOnByAnHour(1);
}

TEST_P(Hits, ServerRepliesArePrintedAsTextNotObeyed) {
  testsupport::LoopbackPeer peer([&](int fd) {
    testsupport::ReadUntil(fd, "\r\n\r\n");
    testsupport::SendAll(fd, "HTTP/1.0 200 OK\r\n\r\n%s%n%s");
  });
  AddEntry(1, "127.0.0.1", peer.port(), "/x");
  auto r = Jantor({"-i", "4", "-r", "1", "-v"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Server said - HTTP/1.0 200 OK\r\n\r\n%s%n%s\r\n"), std::string::npos)
      << r.out;
}

TEST_P(Hits, EntryThatCannotConnectIsStillRescheduledAndLaterEntriesAreHit) {
  int port = NginxPort();
  AddEntry(1, "127.0.0.1", testsupport::UnusedPort(), "/nobody-listens");
  AddEntry(2, "127.0.0.1", port, Path("/hello.txt"));
  auto r = Jantor({"-i", "4", "-r", "1", "-v"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(
      r.out.find("Could not connect to httphost1\r\n\r\n***** Setting Error 1900 *****\r\n\r\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(CountOf(r.out, "(Hit Failed)"), 1);
  EXPECT_EQ(CountOf(r.out, "(Successful)"), 1);
  EXPECT_EQ(LogLines().size(), 1u);
  ExpectMovedOnByAnHour(1);
  ExpectMovedOnByAnHour(2);
}

TEST_P(Hits, EmptyOrZeroPortMeansEighty) {
  AddEntry(1, "127.0.0.1", 0, "/zero");
  auto r = Jantor({"-i", "4", "-r", "1", "-v"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("-127.0.0.1- -/zero- -- -- *80*\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(CountOf(r.out, "(Hit Failed)"), 1);
  ExpectMovedOnByAnHour(1);
}

INSTANTIATE_TEST_SUITE_P(Databases, Hits, testing::Values("sqlite", "postgres", "mariadb"));

}  // namespace
