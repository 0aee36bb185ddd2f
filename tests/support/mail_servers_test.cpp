// SPDX-License-Identifier: GPL-2.0-or-later
// The test servers themselves: they start, take mail, refuse it when told, and
// serve a mailbox whose messages can be fetched and deleted.

#include "support/mail_servers.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kestrel::testing {
namespace {

constexpr const char* kCurl = "/usr/bin/curl";

CommandResult UploadWithCurl(std::uint16_t port, const std::string& message_file,
                             const std::vector<std::string>& recipients) {
  std::vector<std::string> argv = {kCurl,
                                   "-sS",
                                   "--max-time",
                                   "20",
                                   "smtp://127.0.0.1:" + std::to_string(port),
                                   "--mail-from",
                                   "sender@example.org"};
  for (const auto& rcpt : recipients) argv.insert(argv.end(), {"--mail-rcpt", rcpt});
  argv.insert(argv.end(), {"--upload-file", message_file});
  return RunCommand(argv, 30s);
}

TEST(MailServers, SmtpServerStoresMessageWithRecipientsAndParts) {
  SmtpServer server;
  ASSERT_TRUE(server.running()) << server.ServerLog();
  TempDir temp;
  const std::string message =
      "From: a@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
      "--XX\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
      "--XX\r\nContent-Type: application/octet-stream; name=\"A.PKT\"\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=\"A.PKT\"\r\n\r\nAAEC/w==\r\n--XX--\r\n";
  const auto file = temp.Write("message.eml", message);
  const auto upload = UploadWithCurl(server.port(), file, {"b@example.org", "c@example.org"});
  ASSERT_EQ(upload.exit_code, 0) << upload.output;
  ASSERT_TRUE(server.WaitForMessages(1));
  const auto stored = server.Messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(StoredRecipients(stored[0]),
            (std::vector<std::string>{"b@example.org", "c@example.org"}));
  const auto parts = ParseMimeMessage(server.MessageFiles()[0]);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[1].filename, "A.PKT");
  EXPECT_EQ((*parts)[1].content, std::string("\x00\x01\x02\xff", 4));
}

TEST(MailServers, SmtpServerRefusingDataStoresNothing) {
  SmtpServerOptions options;
  options.refuse_data = true;
  SmtpServer server(options);
  ASSERT_TRUE(server.running()) << server.ServerLog();
  TempDir temp;
  const auto file = temp.Write("message.eml", "Subject: x\r\n\r\nbody\r\n");
  const auto upload = UploadWithCurl(server.port(), file, {"b@example.org"});
  EXPECT_NE(upload.exit_code, 0);
  EXPECT_TRUE(server.Messages().empty());
}

TEST(MailServers, Pop3ServerServesAndDeletesDroppedMessages) {
  Pop3Server server;
  ASSERT_TRUE(server.running()) << server.ServerLog();
  server.AddMessage("Subject: first\r\n\r\none\r\n");
  server.AddMessage("Subject: second\r\n\r\ntwo\r\n");
  const std::string base = "pop3://" + server.user() + ":" + server.password() +
                           "@127.0.0.1:" + std::to_string(server.port());
  const auto fetched = RunCommand({kCurl, "-sS", "--max-time", "20", base + "/2"}, 30s);
  ASSERT_EQ(fetched.exit_code, 0) << fetched.output << server.ServerLog();
  EXPECT_NE(fetched.output.find("Subject: second"), std::string::npos);

  const auto deleted =
      RunCommand({kCurl, "-sS", "--max-time", "20", "-I", "-X", "DELE", base + "/1"}, 30s);
  ASSERT_EQ(deleted.exit_code, 0) << deleted.output << server.ServerLog();
  const auto remaining = server.RemainingMessages();
  ASSERT_EQ(remaining.size(), 1u);
  EXPECT_EQ(remaining[0], "Subject: second\r\n\r\ntwo\r\n");
}

TEST(MailServers, TlsVariantsStartAndAuthenticate) {
  SmtpServerOptions smtp_options;
  smtp_options.require_starttls = true;
  smtp_options.auth_user = "fido";
  smtp_options.auth_password = "pw";
  SmtpServer smtp(smtp_options);
  ASSERT_TRUE(smtp.running()) << smtp.ServerLog();
  TempDir temp;
  const auto file = temp.Write("message.eml", "Subject: x\r\n\r\nbody\r\n");
  const auto upload =
      RunCommand({kCurl, "-sS", "--max-time", "20", "--ssl-reqd", "-k", "--user", "fido:pw",
                  "smtp://127.0.0.1:" + std::to_string(smtp.port()), "--mail-from", "a@example.org",
                  "--mail-rcpt", "b@example.org", "--upload-file", file},
                 30s, true);
  EXPECT_EQ(upload.exit_code, 0) << upload.output << smtp.ServerLog();
  EXPECT_TRUE(smtp.WaitForMessages(1));

  Pop3ServerOptions pop_options;
  pop_options.implicit_tls = true;
  Pop3Server pop(pop_options);
  ASSERT_TRUE(pop.running()) << pop.ServerLog();
  pop.AddMessage("Subject: s\r\n\r\nsecret\r\n");
  const auto fetched =
      RunCommand({kCurl, "-sS", "--max-time", "20", "-k",
                  "pop3s://fido:secret@127.0.0.1:" + std::to_string(pop.port()) + "/1"},
                 30s, true);
  EXPECT_NE(fetched.output.find("secret"), std::string::npos) << fetched.output;
}

}  // namespace
}  // namespace kestrel::testing
