// The NATS layer's pure rules: server list, user-info stripping, subject
// and header checks, libnats status texts.
#include <gtest/gtest.h>

#include "natslayer/errors.h"
#include "natslayer/header.h"
#include "natslayer/subject.h"
#include "natslayer/url_list.h"
#include "natslayer/websocket_relay.h"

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

TEST(SplitURLTest, Table) {
  struct Case {
    const char* url;
    bool ok;
    natslayer::URLParts want;
  };
  const Case cases[] = {
      {"ws://h:80", true, {"ws", "", "h", "80", ""}},
      {"wss://u:p@h.example:443/nats/ws", true, {"wss", "u:p", "h.example", "443", "/nats/ws"}},
      {"ws://tok@[::1]:8080", true, {"ws", "tok", "::1", "8080", ""}},
      {"ws://u:p@ss@h:1/x@y", true, {"ws", "u:p@ss", "h", "1", "/x@y"}},
      {"ws://h", false, {}},
      {"ws://:80", false, {}},
      {"ws://[::1]", false, {}},
      {"h:80", false, {}},
  };
  for (const auto& c : cases) {
    natslayer::URLParts got;
    ASSERT_EQ(natslayer::SplitURL(c.url, &got), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(got.scheme, c.want.scheme) << c.url;
    EXPECT_EQ(got.userInfo, c.want.userInfo) << c.url;
    EXPECT_EQ(got.host, c.want.host) << c.url;
    EXPECT_EQ(got.port, c.want.port) << c.url;
    EXPECT_EQ(got.path, c.want.path) << c.url;
  }
}

TEST(WebSocketRelayTest, LoopbackUrlsKeepCredentialsAndMapBackToTheServer) {
  ServerList list;
  ASSERT_EQ(natslayer::ParseServerList("ws://alice:s3cret@a.example, ws://b.example:8080/p", &list),
            "");
  std::string err;
  auto relay = natslayer::WebSocketRelay::Start(list, &err);
  ASSERT_NE(relay, nullptr) << err;
  const auto& loopback = relay->LoopbackURLs();
  ASSERT_EQ(loopback.size(), 2u);
  EXPECT_EQ(loopback[0].rfind("nats://alice:s3cret@127.0.0.1:", 0), 0u) << loopback[0];
  EXPECT_EQ(loopback[1].rfind("nats://127.0.0.1:", 0), 0u) << loopback[1];
  EXPECT_NE(loopback[0].substr(loopback[0].rfind(':')), loopback[1].substr(loopback[1].rfind(':')));
  // libnats reports the URL it dialled, with or without user information.
  EXPECT_EQ(relay->ServerURLFor(loopback[0]), "ws://a.example:80");
  EXPECT_EQ(relay->ServerURLFor(natslayer::StripUserInfo(loopback[0])), "ws://a.example:80");
  EXPECT_EQ(relay->ServerURLFor(loopback[1]), "ws://b.example:8080/p");
  EXPECT_EQ(relay->ServerURLFor("nats://u:p@127.0.0.1:1"), "nats://127.0.0.1:1");
  EXPECT_EQ(relay->LastError(), "");
}

TEST(WebSocketRelayTest, GreetingLosesOnlyTheTlsDemand) {
  const std::pair<std::string, std::string> cases[] = {
      {"INFO {\"port\":4222,\"tls_required\":true,\"tls_available\":true} \r\n",
       "INFO {\"port\":4222}\r\n"},
      {"INFO {\"port\":4222,\"headers\":true} \r\n",
       "INFO {\"port\":4222,\"headers\":true} \r\n"},  // nothing to remove: untouched
      {"INFO {not json, \"tls_required\":true}\r\n", "INFO {not json, \"tls_required\":true}\r\n"},
      {"INFO [1]\r\n", "INFO [1]\r\n"},
      {"PING\r\n", "PING\r\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(natslayer::RelayedInfoLine(in), want) << in;
}

TEST(ErrorsTest, TlsTexts) {
  using natslayer::TlsErrorText;
  EXPECT_EQ(TlsErrorText("SSL handshake error: 20:unable to get local issuer certificate:depth=0:"
                         "cert=/CN=localhost:issuer=/CN=test CA"),
            "tls: certificate verify failed: unable to get local issuer certificate");
  EXPECT_EQ(TlsErrorText("SSL handshake error: wrong version number"), "tls: wrong version number");
  EXPECT_EQ(TlsErrorText("something else"), "tls: something else");
  EXPECT_EQ(TlsErrorText(""), "tls: handshake failed");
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
  EXPECT_EQ(natslayer::ConnectErrorText(NATS_NO_SERVER),
            "nats: no servers available for connection");
}

TEST(ErrorsTest, StripLocation) {
  EXPECT_EQ(natslayer::StripLocation("(conn.c:1905): Authorization Violation"),
            "Authorization Violation");
  EXPECT_EQ(natslayer::StripLocation("Broken pipe"), "Broken pipe");
}

}  // namespace
