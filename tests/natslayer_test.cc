// The NATS layer's pure rules: server list, user-info stripping, subject
// and header checks, libnats status texts.
#include <gtest/gtest.h>

#include "natslayer/errors.h"
#include "natslayer/header.h"
#include "natslayer/subject.h"
#include "natslayer/url_list.h"

namespace {

using natslayer::ServerList;

struct UrlCase {
  const char* value;
  std::vector<std::string> urls;
  bool websocket;
  bool tls;
};

TEST(ServerListTest, Table) {
  const UrlCase cases[] = {
      {"", {"nats://127.0.0.1:4222"}, false, false},
      {" , ,, ", {"nats://127.0.0.1:4222"}, false, false},
      {"localhost", {"nats://localhost:4222"}, false, false},
      {"nats://a:1, b/ ", {"nats://a:1", "nats://b:4222"}, false, false},
      {" nats://x:4222/ ,nats://y:5222", {"nats://x:4222", "nats://y:5222"}, false, false},
      {"nats://u:p@h", {"nats://u:p@h:4222"}, false, false},
      {"tls://h", {"tls://h:4222"}, false, true},
      {"nats://a,tls://b", {"nats://a:4222", "tls://b:4222"}, false, true},
      {"ws://h", {"ws://h:80"}, true, false},
      {"wss://h, other", {"wss://h:443", "ws://other:80"}, true, true},
      {"ws://h:8080/path", {"ws://h:8080/path"}, true, false},
      {"[::1]", {"nats://[::1]:4222"}, false, false},
      {"nats://[::1]:7", {"nats://[::1]:7"}, false, false},
      {"h//", {"nats://h:4222/"}, false, false},  // only one trailing "/" goes
  };
  for (const auto& c : cases) {
    ServerList list;
    EXPECT_EQ(natslayer::ParseServerList(c.value, &list), "") << c.value;
    EXPECT_EQ(list.urls, c.urls) << c.value;
    EXPECT_EQ(list.websocket, c.websocket) << c.value;
    EXPECT_EQ(list.tlsRequired, c.tls) << c.value;
  }
}

TEST(ServerListTest, MixingWebSocketFails) {
  for (const char* v : {"ws://a,nats://b", "nats://a, wss://b", "ws://a,tls://b", "b,ws://a"}) {
    ServerList list;
    EXPECT_EQ(natslayer::ParseServerList(v, &list),
              "nats: mixing of websocket and non websocket URLs is not allowed")
        << v;
  }
}

TEST(StripUserInfoTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"nats://u:p@h:4222", "nats://h:4222"},
      {"nats://token@h:4222", "nats://h:4222"},
      {"nats://h:4222", "nats://h:4222"},
      {"nats://u:p@ss@h:1/x@y", "nats://h:1/x@y"},  // last '@' of the authority
      {"tls://u@[::1]:4222", "tls://[::1]:4222"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(natslayer::StripUserInfo(in), want) << in;
}

TEST(SubjectTest, PublishAndReply) {
  EXPECT_TRUE(natslayer::IsValidPublishSubject("a.b.>"));
  EXPECT_TRUE(natslayer::IsValidPublishSubject("a..b"));  // not checked when publishing
  for (const char* bad : {"", "a b", "a\tb", "a\rb", "a\nb", "a\r\nPUB x 1"}) {
    EXPECT_FALSE(natslayer::IsValidPublishSubject(bad)) << bad;
  }
  EXPECT_TRUE(natslayer::IsValidReplySubject(""));
  EXPECT_FALSE(natslayer::IsValidReplySubject("r\t"));
}

TEST(SubjectTest, Subscribe) {
  EXPECT_TRUE(natslayer::IsValidSubscribeSubject("a.*.>"));
  for (const char* bad : {"", "a b", ".a", "a.", "a..b", ".", "a\n"}) {
    EXPECT_FALSE(natslayer::IsValidSubscribeSubject(bad)) << bad;
  }
  EXPECT_TRUE(natslayer::IsValidQueueName(""));
  EXPECT_TRUE(natslayer::IsValidQueueName("workers"));
  EXPECT_FALSE(natslayer::IsValidQueueName("a b"));
}

TEST(HeaderTest, TokenNames) {
  for (const char* ok : {"X-Trace-Id", "a", "!#$%&'*+-.^_`|~09AZaz"}) {
    EXPECT_TRUE(natslayer::IsHeaderToken(ok)) << ok;
  }
  for (const char* bad : {"", "a b", "a:b", "caf\xC3\xA9", "a\r\nb", "(x)", "a/b", "a\"b"}) {
    EXPECT_FALSE(natslayer::IsHeaderToken(bad)) << bad;
  }
}

TEST(HeaderTest, SanitizeValue) {
  EXPECT_EQ(natslayer::SanitizeHeaderValue("a\r\nb"), "a  b");
  EXPECT_EQ(natslayer::SanitizeHeaderValue("  padded\t "), "padded");
  EXPECT_EQ(natslayer::SanitizeHeaderValue("\r\n x \n"), "x");
  EXPECT_EQ(natslayer::SanitizeHeaderValue(""), "");
  EXPECT_EQ(natslayer::SanitizeHeaderValue("in ner"), "in ner");
}

TEST(ErrorsTest, OperationTexts) {
  const std::pair<natsStatus, const char*> cases[] = {
      {NATS_INVALID_SUBJECT, "nats: invalid subject"},
      {NATS_CONNECTION_CLOSED, "nats: connection closed"},
      {NATS_DRAINING, "nats: connection draining"},
      {NATS_MAX_PAYLOAD, "nats: maximum payload exceeded"},
      {NATS_INSUFFICIENT_BUFFER, "nats: outbound buffer limit exceeded"},
      {NATS_NO_SERVER_SUPPORT, "nats: headers not supported by this server"},
      {NATS_INVALID_QUEUE_NAME, "nats: invalid queue name"},
      {NATS_INVALID_SUBSCRIPTION, "nats: invalid subscription"},
      {NATS_SLOW_CONSUMER, "nats: slow consumer, messages dropped"},
      {NATS_STALE_CONNECTION, "nats: stale connection"},
      {NATS_NO_RESPONDERS, "nats: no responders available for request"},
      {NATS_CONNECTION_AUTH_FAILED, "nats: authorization violation"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(natslayer::OperationErrorText(s), want) << s;
  EXPECT_EQ(natslayer::ConnectErrorText(NATS_NO_SERVER), "nats: no servers available for connection");
}

TEST(ErrorsTest, StripLocation) {
  EXPECT_EQ(natslayer::StripLocation("(conn.c:1905): Authorization Violation"),
            "Authorization Violation");
  EXPECT_EQ(natslayer::StripLocation("Broken pipe"), "Broken pipe");
}

}  // namespace
