// The NATS layer's pure rules: server list, user-info stripping, subject
// and header checks, the protocol lines we write and the parser of what a
// server sends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "natslayer/errors.h"
#include "natslayer/parser.h"
#include "natslayer/protocol.h"
#include "natslayer/server_pool.h"
#include "natslayer/subject.h"
#include "natslayer/url_list.h"

namespace {

using natslayer::ServerList;

// One row of the server-list table: the text as given, the URLs the parse should produce, and the
// websocket and tlsRequired flags it should report.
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
  // Each row gets a fresh ServerList, so no field carries over from the previous row, and every
  // expectation prints its input so a failure names the row.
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
  // The user info runs up to the last '@' before the path, so an '@' inside a password is removed
  // with it while an '@' in the path stays. Input without user info, the empty string included,
  // comes back unchanged.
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
    // Filled by brace order: scheme, userInfo, host, port, path, as the fields are compared below.
    natslayer::URLParts want;
  };
  // An IPv6 host loses its brackets, userInfo keeps everything before the authority's last '@',
  // and the path starts at the first '/' after the authority. A URL without an explicit port, with
  // an empty host, or without a scheme is refused.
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
    // For refused URLs only the return value is specified, so the parts are not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(got.scheme, c.want.scheme) << c.url;
    EXPECT_EQ(got.userInfo, c.want.userInfo) << c.url;
    EXPECT_EQ(got.host, c.want.host) << c.url;
    EXPECT_EQ(got.port, c.want.port) << c.url;
    EXPECT_EQ(got.path, c.want.path) << c.url;
  }
}

// Publish subjects are checked only for emptiness and whitespace (space, tab, CR, LF), the bytes
// that would split or end the protocol line. "a\r\nPUB x 1" shows the stake: its CR LF would start
// a second operation.
TEST(SubjectTest, PublishAndReply) {
  EXPECT_TRUE(natslayer::IsValidPublishSubject("a.b.>"));
  EXPECT_TRUE(natslayer::IsValidPublishSubject("a..b"));  // not checked when publishing
  for (const char* bad : {"", "a b", "a\tb", "a\rb", "a\nb", "a\r\nPUB x 1"}) {
    EXPECT_FALSE(natslayer::IsValidPublishSubject(bad)) << bad;
  }
  // An empty reply subject means no reply and passes, but a non-empty one follows the same
  // whitespace rule.
  EXPECT_TRUE(natslayer::IsValidReplySubject(""));
  EXPECT_FALSE(natslayer::IsValidReplySubject("r\t"));
}

TEST(SubjectTest, Subscribe) {
  EXPECT_TRUE(natslayer::IsValidSubscribeSubject("a.*.>"));
  // Subscribe subjects also refuse empty tokens, which come from a leading, trailing or doubled
  // dot; the bare "." has two.
  for (const char* bad : {"", "a b", ".a", "a.", "a..b", ".", "a\n"}) {
    EXPECT_FALSE(natslayer::IsValidSubscribeSubject(bad)) << bad;
  }
  // An empty queue name stands for no queue group and is accepted.
  EXPECT_TRUE(natslayer::IsValidQueueName(""));
  EXPECT_TRUE(natslayer::IsValidQueueName("workers"));
  EXPECT_FALSE(natslayer::IsValidQueueName("a b"));
}

TEST(HeaderTest, TokenNames) {
  // The third name lists every punctuation character allowed beside letters and digits. The
  // refused ones show the separators: space, colon, slash, quote, parentheses, CR LF, and any byte
  // outside ASCII.
  for (const char* ok : {"X-Trace-Id", "a", "!#$%&'*+-.^_`|~09AZaz"}) {
    EXPECT_TRUE(natslayer::IsHeaderToken(ok)) << ok;
  }
  for (const char* bad : {"", "a b", "a:b", "caf\xC3\xA9", "a\r\nb", "(x)", "a/b", "a\"b"}) {
    EXPECT_FALSE(natslayer::IsHeaderToken(bad)) << bad;
  }
}

TEST(HeaderTest, SanitizeValue) {
  // Each CR and each LF becomes one space, so "a\r\nb" keeps two spaces; surrounding whitespace is
  // then trimmed, while inner spaces stay.
  EXPECT_EQ(natslayer::SanitizeHeaderValue("a\r\nb"), "a  b");
  EXPECT_EQ(natslayer::SanitizeHeaderValue("  padded\t "), "padded");
  EXPECT_EQ(natslayer::SanitizeHeaderValue("\r\n x \n"), "x");
  EXPECT_EQ(natslayer::SanitizeHeaderValue(""), "");
  EXPECT_EQ(natslayer::SanitizeHeaderValue("in ner"), "in ner");
}

// --- what we write ---------------------------------------------------------

TEST(ProtocolTest, HeaderBlockIsInAscendingByteOrderWithCleanValues) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the string, where a plain literal would end at it; the
  // header holds views into it, so it must outlive `header`.
  const std::string withNul = "v\0w"s;  // outlives the header's views
  // Names that are not tokens ("bad name", "", "x:y") are dropped. The rest are written sorted by
  // bytes, so "B" precedes "a" and "a-" follows "a". Values are sanitized, and a NUL byte in a
  // value is written as it is.
  const natslayer::Header header = {
      {"b", "2"},        {"B", "upper"},  {"a", " padded\t"}, {"bad name", "dropped"},
      {"", "no name"},   {"x:y", "colon"}, {"crlf", "one\r\ntwo"},
      {"nul", withNul},  {"a-", "after a"},
  };
  std::string block;
  natslayer::AppendHeaderBlock(&block, header);
  EXPECT_EQ(block,
            "NATS/1.0\r\nB: upper\r\na: padded\r\na-: after a\r\nb: 2\r\ncrlf: one  two\r\n"
            "nul: v\0w\r\n\r\n"s);
  // The HPUB line announces this size before the block is written, so HeaderBlockSize must count
  // exactly the bytes AppendHeaderBlock appends.
  EXPECT_EQ(natslayer::HeaderBlockSize(header), block.size());

  // Every name left out: still a block, and of the size announced.
  const natslayer::Header none = {{"a b", "x"}};
  std::string empty;
  natslayer::AppendHeaderBlock(&empty, none);
  EXPECT_EQ(empty, "NATS/1.0\r\n\r\n");
  // The 12 bytes are "NATS/1.0" (8) plus its CR LF (2) plus the CR LF of the empty line (2).
  EXPECT_EQ(natslayer::HeaderBlockSize(none), 12u);
  // One header a: b is 18 bytes: the version line, the header line, the empty line.
  EXPECT_EQ(natslayer::HeaderBlockSize({{"a", "b"}}), 18u);
}

TEST(ProtocolTest, OperationLines) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Wraps AppendPub so each case starts from an empty output string.
  auto pub = [](std::string_view subject, std::string_view reply, const natslayer::Header* h,
                std::string_view data) {
    std::string out;
    natslayer::AppendPub(&out, subject, reply, h, data);
    return out;
  };
  const natslayer::Header h = {{"K", "v"}};
  std::string sub, unsub, unsubMax;
  natslayer::AppendSub(&sub, "a.>", "", 7);
  std::string subQueue;
  natslayer::AppendSub(&subQueue, "a", "workers", 8);
  natslayer::AppendUnsub(&unsub, 7);
  natslayer::AppendUnsub(&unsubMax, 7, 3);
  // HPUB puts the header block size before the total size, which counts the header plus the
  // payload. With "K: v" (18 bytes) and "xy" that gives 18 and 20. The payload is followed by CR
  // LF even when it is empty, and NUL bytes pass through unchanged.
  const Case cases[] = {
      {"plain", pub("s", "", nullptr, "hello"), "PUB s 5\r\nhello\r\n"},
      {"reply", pub("s", "r", nullptr, ""), "PUB s r 0\r\n\r\n"},
      {"header", pub("s", "", &h, "xy"), "HPUB s 18 20\r\nNATS/1.0\r\nK: v\r\n\r\nxy\r\n"},
      {"header and reply", pub("s", "r", &h, ""), "HPUB s r 18 18\r\nNATS/1.0\r\nK: v\r\n\r\n\r\n"},
      {"NUL in subject and reply", pub("a\0b"s, "r\0"s, nullptr, "\0"s),
       "PUB a\0b r\0 1\r\n\0\r\n"s},
      {"sub", sub, "SUB a.> 7\r\n"},
      {"sub with queue", subQueue, "SUB a workers 8\r\n"},
      {"unsub", unsub, "UNSUB 7\r\n"},
      {"unsub with max", unsubMax, "UNSUB 7 3\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// PubArgsLength must predict the argument length without building the line, so it can be compared
// with the server's limit before anything is written.
TEST(ProtocolTest, ArgumentLengthsMatchTheLines) {
  // The server compares the arguments (after "PUB ", before CR LF) with its
  // maximum control line.
  const natslayer::Header h = {{"K", "v"}};
  for (const auto& [subject, reply, header, data] :
       std::vector<std::tuple<std::string, std::string, bool, std::string>>{
           {"s", "", false, "hello"},
           {std::string(4094, 'x'), "", false, "1"},
           {"subj", "reply.to", true, std::string(12345, 'd')},
       }) {
    std::string out;
    natslayer::AppendPub(&out, subject, reply, header ? &h : nullptr, data);
    // The length is measured on the written line: everything before the first CR LF, minus "PUB "
    // (4 bytes) or "HPUB " (5 bytes).
    const std::string line = out.substr(0, out.find("\r\n"));
    const size_t op = header ? 5 : 4;
    EXPECT_EQ(natslayer::PubArgsLength(subject, reply, header,
                                       header ? natslayer::HeaderBlockSize(h) : 0, data.size()),
              line.size() - op);
  }
  std::string sub;
  natslayer::AppendSub(&sub, "s.>", "q", 123);
  // "SUB s.> q 123\r\n" minus "SUB " and CR LF leaves "s.> q 123", which is 9 bytes.
  EXPECT_EQ(natslayer::SubArgsLength("s.>", "q", 123), sub.size() - 4 - 2);
}

TEST(ProtocolTest, ConnectLineCarriesTheSettingsAndCredentials) {
  auto parse = [](const natslayer::ConnectOptions& o) {
    const std::string line = natslayer::ConnectLine(o);
    EXPECT_EQ(line.rfind("CONNECT ", 0), 0u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    // The JSON lies between "CONNECT " (8 bytes) and the final CR LF (2 bytes), hence size minus
    // 10.
    return nlohmann::json::parse(line.substr(8, line.size() - 10));
  };
  auto plain = parse({});
  EXPECT_EQ(plain["verbose"], false);
  EXPECT_EQ(plain["echo"], true);
  EXPECT_EQ(plain["headers"], true);
  EXPECT_EQ(plain["no_responders"], true);
  EXPECT_EQ(plain["protocol"], 1);
  // Credentials and a name are only written when set, so the default options carry none of those
  // keys.
  EXPECT_FALSE(plain.contains("user"));
  EXPECT_FALSE(plain.contains("auth_token"));
  EXPECT_FALSE(plain.contains("name"));
  natslayer::ConnectOptions withUser;
  withUser.tlsRequired = true;
  withUser.user = "alice";
  withUser.pass = "p\"w\r\n";
  auto user = parse(withUser);
  EXPECT_EQ(user["user"], "alice");
  EXPECT_EQ(user["pass"], "p\"w\r\n");  // escaped inside the JSON, never a line break
  EXPECT_EQ(user["tls_required"], true);
  natslayer::ConnectOptions withToken;
  withToken.token = "t0k";
  auto token = parse(withToken);
  EXPECT_EQ(token["auth_token"], "t0k");
  // A token goes out as auth_token, without any user field.
  EXPECT_FALSE(token.contains("user"));
}

// --- what we read ----------------------------------------------------------

// Records what the parser reports, as text.
struct Recorder : natslayer::ParserEvents {
  std::vector<std::string> events;
  // Formats a message as "MSG subject sid [reply] H[header] [data]", with "-" in place of the
  // header when none came. The brackets make an empty reply or payload visible. Returning true
  // lets the parse go on.
  bool OnMsg(const natslayer::MsgView& m) override {
    events.push_back("MSG " + std::string(m.subject) + " " + std::to_string(m.sid) + " [" +
                     std::string(m.reply) + "] " + (m.hasHeader ? "H[" + std::string(m.header) + "]" : "-") +
                     " [" + std::string(m.data) + "]");
    return true;
  }
  bool OnPing() override {
    events.push_back("PING");
    return true;
  }
  bool OnPong() override {
    events.push_back("PONG");
    return true;
  }
  bool OnInfo(std::string_view json) override {
    events.push_back("INFO " + std::string(json));
    return true;
  }
  bool OnOk() override {
    events.push_back("+OK");
    return true;
  }
  bool OnErr(std::string_view text) override {
    events.push_back("ERR " + std::string(text));
    return true;
  }
};

TEST(ParserTest, EveryOperationAtEverySplitPoint) {
  // The stream covers a trailing space after the INFO JSON that is dropped, a lowercase "pong", a
  // tab as separator, and empty payloads. An HMSG with header 12 and total 14 leaves "hi"; one
  // with a status line "NATS/1.0 503" has header and total both 16. A payload made of CR LF bytes
  // is delivered as data, and -ERR text loses its quotes.
  const std::string stream =
      "INFO {\"server_id\":\"x\",\"headers\":true} \r\n"
      "PING\r\n"
      "pong\r\n"
      "+OK\r\n"
      "MSG a.b 1 5\r\nhello\r\n"
      "MSG a.b\t2 reply.to 0\r\n\r\n"
      "HMSG h 3 12 14\r\nNATS/1.0\r\n\r\nhi\r\n"
      "HMSG h 3 in.box 16 16\r\nNATS/1.0 503\r\n\r\n\r\n"
      "MSG bin 4 4\r\n\r\n\r\n\r\n"
      "-ERR 'Permissions Violation for Publish to \"x\"'\r\n"
      "-ERR 'Stale Connection'\r\n";
  const std::vector<std::string> want = {
      "INFO {\"server_id\":\"x\",\"headers\":true}",
      "PING",
      "PONG",
      "+OK",
      "MSG a.b 1 [] - [hello]",
      "MSG a.b 2 [reply.to] - []",
      "MSG h 3 [] H[NATS/1.0\r\n\r\n] [hi]",
      "MSG h 3 [in.box] H[NATS/1.0 503\r\n\r\n] []",
      "MSG bin 4 [] - [\r\n\r\n]",
      "ERR Permissions Violation for Publish to \"x\"",
      "ERR Stale Connection",
  };
  // Whole, then cut in two at every byte, then fed one byte at a time.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    // The cut runs from 0 to the full size inclusive, so one of the two chunks is empty at either
    // end.
    natslayer::Parser p;
    Recorder r;
    ASSERT_EQ(p.Feed(std::string_view(stream).substr(0, cut), r), "") << cut;
    // The boundary can fall inside a line, a CR LF pair or a payload, so the parser must keep
    // partial input between Feed calls.
    ASSERT_EQ(p.Feed(std::string_view(stream).substr(cut), r), "") << cut;
    ASSERT_EQ(r.events, want) << "cut at " << cut;
  }
  natslayer::Parser p;
  Recorder r;
  for (char c : stream) ASSERT_EQ(p.Feed(std::string_view(&c, 1), r), "");
  EXPECT_EQ(r.events, want);
}

TEST(ParserTest, ProtocolErrors) {
  // The malformed lines are a non-numeric sid, a negative size, five arguments on MSG (only HMSG
  // takes that many), a header larger than the total, a payload followed by bytes other than CR
  // LF, a size that overflows, and a size above the 1024-byte maximum set below.
  const std::pair<std::string, std::string> cases[] = {
      {"WHAT\r\n", "nats: protocol error: unknown operation"},
      {"MSG a\r\n", "nats: protocol error: malformed message line"},
      {"MSG a b 1\r\nx\r\n", "nats: protocol error: malformed message line"},
      {"MSG a 1 -1\r\n", "nats: protocol error: malformed message line"},
      {"MSG a 1 r 2 3\r\n", "nats: protocol error: malformed message line"},
      {"HMSG a 1 5 3\r\n", "nats: protocol error: header size exceeds message size"},
      {"MSG a 1 2\r\nxyz\r\n", "nats: protocol error: message not ended by CR LF"},
      {"MSG a 1 99999999999999999999\r\n", "nats: protocol error: malformed message line"},
      {"MSG a 1 2000\r\n", "nats: protocol error: message larger than maximum payload"},
  };
  for (const auto& [in, want] : cases) {
    natslayer::Parser p(/*maxPayload=*/1024);
    Recorder r;
    EXPECT_EQ(p.Feed(in, r), want) << in;
  }
  // A line that never ends is bounded.
  natslayer::Parser p;
  Recorder r;
  const std::string chunk(64 * 1024, 'x');
  std::string err;
  // Feeding stops at the first error or once more than kMaxLine bytes have gone in without a CR
  // LF, so the error must come by then.
  for (size_t fed = 0; err.empty() && fed <= natslayer::Parser::kMaxLine; fed += chunk.size()) {
    err = p.Feed(chunk, r);
  }
  EXPECT_EQ(err, "nats: protocol error: line too long");
}

TEST(ParserTest, AnEventCanStopTheParse) {
  struct StopAtPong : Recorder {
    // Returning false stops the parse after this event: the third PING is never reported, and Feed
    // still returns no error.
    bool OnPong() override {
      Recorder::OnPong();
      return false;
    }
  } r;
  natslayer::Parser p;
  EXPECT_EQ(p.Feed("PING\r\nPONG\r\nPING\r\n", r), "");
  const std::vector<std::string> want = {"PING", "PONG"};
  EXPECT_EQ(r.events, want);
}

// --- servers ---------------------------------------------------------------

TEST(ServerPoolTest, AnnouncedServersJoinOnceWithTheListsSchemeAndName) {
  struct Case {
    std::string natsURL;
    // In the first case the seed's credentials stay out of the added URL. The others show the
    // scheme coming from the list (tls, ws, wss) while the announced port is kept; the ws path
    // lives in parts.path, not in the URL.
    std::string wantAdded;  // URL of the one announced server added
  };
  const Case cases[] = {
      {"nats://u:p@seed.example:4222", "nats://10.0.0.2:4222"},
      {"tls://seed.example", "tls://10.0.0.2:4222"},
      {"ws://seed.example/nats", "ws://10.0.0.2:4222"},
      {"wss://seed.example", "wss://10.0.0.2:4222"},
  };
  for (const auto& c : cases) {
    ServerList list;
    ASSERT_EQ(natslayer::ParseServerList(c.natsURL, &list), "");
    natslayer::ServerPool pool;
    // Init takes a random generator; a fixed seed keeps every run the same.
    std::mt19937 rng(1);
    ASSERT_EQ(pool.Init(list, rng), "");
    // The seed again (under its own name it is known), an address twice,
    // garbage that must not become a URL.
    pool.AddAnnounced({"10.0.0.2:4222", "10.0.0.2:4222", "seed.example:" + pool.at(0).parts.port,
                       "x y:1", "a@b:2", "host:notaport"},
                      pool.at(0));
    ASSERT_EQ(pool.size(), 2u) << c.natsURL;
    const natslayer::PoolServer& added = pool.at(1);
    EXPECT_EQ(added.url, c.wantAdded) << c.natsURL;
    // Marks the server as announced rather than configured.
    EXPECT_TRUE(added.implicit);
    // An announced address is checked against the name the operator gave.
    EXPECT_EQ(added.endpoint.tlsName, "seed.example") << c.natsURL;
    EXPECT_EQ(added.parts.path, pool.at(0).parts.path) << c.natsURL;
    // Credentials come from the configured server.
    EXPECT_EQ(pool.UserInfoFor(added), pool.at(0).parts.userInfo) << c.natsURL;
  }
}

// Next(i) gives the index after i and wraps past the end: with three servers, 0 goes to 1 and 2
// goes to 0.
TEST(ServerPoolTest, RoundRobinAfterTheCurrentServer) {
  ServerList list;
  ASSERT_EQ(natslayer::ParseServerList("a,b,c", &list), "");
  natslayer::ServerPool pool;
  std::mt19937 rng(7);
  ASSERT_EQ(pool.Init(list, rng), "");
  EXPECT_EQ(pool.Next(0), 1u);
  EXPECT_EQ(pool.Next(2), 0u);
  ServerList bad;
  // A port above 65535 passes the list parse, and only Init refuses it.
  ASSERT_EQ(natslayer::ParseServerList("nats://h:99999", &bad), "");
  natslayer::ServerPool badPool;
  EXPECT_EQ(badPool.Init(bad, rng), "nats: invalid url nats://h:99999");
}

TEST(ServerPoolTest, PercentDecodedCredentials) {
  // Each complete %XX escape becomes its byte; a trailing "%", a non-hex escape and a truncated
  // "%4" are left as they are.
  EXPECT_EQ(natslayer::PercentDecode("a%40b%3Ac"), "a@b:c");
  EXPECT_EQ(natslayer::PercentDecode("100%"), "100%");
  EXPECT_EQ(natslayer::PercentDecode("%zz%4"), "%zz%4");
}

TEST(ErrorsTest, AuthorizationTexts) {
  // Only authorization and authentication-expiry errors get a text. Permission violations and
  // unknown errors give "", which means the error is not about authorization.
  EXPECT_EQ(natslayer::AuthErrorText("Authorization Violation"), "nats: authorization violation");
  EXPECT_EQ(natslayer::AuthErrorText("user authentication expired"),
            "nats: authentication expired");
  EXPECT_EQ(natslayer::AuthErrorText("Permissions Violation for Publish to \"x\""), "");
  EXPECT_EQ(natslayer::AuthErrorText("Something New"), "");
}

}  // namespace
