/*
 * Runs the mailer against a local sink that records what it receives, then compares the envelope,
 * login, headers and body with what was sent. Each test builds a sink, sets its login or refusal
 * mode, and only then makes a mailer from the sink's URL and sends. The tests cover delivery,
 * refusals with malformed input, and servers that stay silent or are gone.
 */
#include "service/smtp.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"
#include "platform/io/tcp.h"
#include "tests/support/smtp_sink.h"

namespace qm::svc {
namespace {

using test::SmtpRefuse;
using test::SmtpSink;

// The header block and the body of a message as the sink kept it.
std::pair<std::string, std::string> split(const std::string& data) {
  // The head keeps its last CRLF so that a search for a full header line also matches the final
  // one: "A: b\r\n\r\nhi" has p = 4 and gives "A: b\r\n" and "hi".
  size_t p = data.find("\r\n\r\n");
  if (p == std::string::npos) return {data, ""};
  return {data.substr(0, p + 2), data.substr(p + 4)};
}

TEST(SmtpMailer, DeliversOneMessageWithLoginHeadersAndDotLines) {
  SmtpSink sink;
  sink.requireAuth("mailer", "s3cret");
  auto m = makeSmtpMailer({sink.url(), "Quillmere <noreply@example.test>", "mailer", "s3cret"});
  // SMTP ends a message at a line holding a single dot, so the lone "." here would cut off "end"
  // if leading dots were not escaped in transit.
  const std::string body = "Your code is 123456.\n.a line starting with a dot\n..and two\n.\nend";
  ASSERT_TRUE(m->send("bob@example.test", "Your sign-in code", body));
  // A non-ASCII subject, and CRLF already in the body.
  ASSERT_TRUE(m->send("carol@example.test", "Código de acceso", "línea 1\r\nlínea 2\r\n"));

  auto msgs = sink.messages();
  ASSERT_EQ(msgs.size(), 2u);
  // The envelope carries the bare address, while the From header checked below keeps the display
  // name.
  EXPECT_EQ(msgs[0].from, "noreply@example.test");
  EXPECT_EQ(msgs[0].to, std::vector<std::string>{"bob@example.test"});
  EXPECT_EQ(msgs[0].authUser, "mailer");
  auto [head, text] = split(msgs[0].data);
  for (const char* h : {"From: Quillmere <noreply@example.test>\r\n", "To: bob@example.test\r\n",
                        "Subject: Your sign-in code\r\n", "Content-Type: text/plain; charset=utf-8\r\n",
                        "MIME-Version: 1.0\r\n", "Date: ", "Message-ID: <"})
    EXPECT_NE(head.find(h), std::string::npos) << h << " missing from\n" << head;
  // Bare LFs arrive as CRLF, the unterminated last line gains one, and the dots are as written.
  EXPECT_EQ(text, "Your code is 123456.\r\n.a line starting with a dot\r\n..and two\r\n.\r\nend\r\n");

  auto [head2, text2] = split(msgs[1].data);
  EXPECT_NE(head2.find("Subject: =?UTF-8?B?" + crypto::base64Encode("Código de acceso") + "?=\r\n"),
            std::string::npos)
      << head2;
  // Existing CRLFs must not turn into \r\r\n, nor may a second line ending be added.
  EXPECT_EQ(text2, "línea 1\r\nlínea 2\r\n");
}

TEST(SmtpMailer, RefusalsAndHostileInputFailWithNothingDelivered) {
  struct Case {
    const char* name;
    SmtpRefuse refuse;
    std::string password, to, subject;
    const char* error;
  };
  // Each row breaks one thing and keeps the rest valid, so the expected error text can be tied to
  // that cause.
  const std::vector<Case> cases = {
      {"wrong password", SmtpRefuse::None, "wrong", "bob@example.test", "s", "refused the service's login"},
      {"refused at connect", SmtpRefuse::Greeting, "pw", "bob@example.test", "s", "mail server"},
      {"sender refused", SmtpRefuse::Sender, "pw", "bob@example.test", "s", "refused the message (550)"},
      {"recipient refused", SmtpRefuse::Recipient, "pw", "bob@example.test", "s", "refused the message (550)"},
      {"message refused", SmtpRefuse::Message, "pw", "bob@example.test", "s", "refused the message (554)"},
      {"header injection in the address", SmtpRefuse::None, "pw", "bob@example.test\r\nBcc: eve@example.test",
       "s", "address is not valid"},
      {"second recipient in the address", SmtpRefuse::None, "pw", "bob@example.test>,<eve@example.test", "s",
       "address is not valid"},
      {"no address", SmtpRefuse::None, "pw", "", "s", "address is not valid"},
      {"header injection in the subject", SmtpRefuse::None, "pw", "bob@example.test",
       "hi\r\nBcc: eve@example.test", "one line"},
  };
  for (const auto& c : cases) {
    // A new sink for each row keeps the check for no messages independent of earlier rows.
    SmtpSink sink;
    sink.requireAuth("u", "pw");
    sink.refuse(c.refuse);
    auto m = makeSmtpMailer({sink.url(), "noreply@example.test", "u", c.password}, std::chrono::seconds(5));
    auto st = m->send(c.to, c.subject, "body");
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos)
        << c.name << ": \"" << st.error().message() << "\"";
    EXPECT_TRUE(sink.messages().empty()) << c.name;
  }
}

TEST(SmtpMailer, EndsByItsDeadlineAndReportsAnUnreachableServer) {
  SmtpSink sink;
  sink.refuse(SmtpRefuse::Silent);
  auto m = makeSmtpMailer({sink.url(), "noreply@example.test", "", ""}, std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  auto st = m->send("bob@example.test", "s", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "The mail server did not answer in time.");
  // The bound is ten times the 300 ms deadline, which leaves room for a slow machine yet still
  // catches a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // A port nobody listens on (taken, then freed).
  uint16_t port;
  {
    // Port 0 lets the system pick a free port; leaving the block destroys the listener before the
    // mailer dials.
    auto l = TcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = (*l)->port();
  }
  auto gone = makeSmtpMailer({"smtp://127.0.0.1:" + std::to_string(port), "noreply@example.test", "", ""},
                             std::chrono::seconds(2));
  auto st2 = gone->send("bob@example.test", "s", "b");
  ASSERT_FALSE(st2);
  EXPECT_NE(st2.error().message().find("Could not send the e-mail"), std::string::npos)
      << st2.error().message();
}

}  // namespace
}  // namespace qm::svc
