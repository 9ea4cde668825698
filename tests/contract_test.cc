// The service's gRPC contract as a client sees it over loopback: server
// reflection in both protocol versions, the answers for unknown paths, the
// request size limit and requests that do not decode.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/codec.h"
#include "host/framework_logging.h"
#include "proto/grpc/reflection/v1/reflection.grpc.pb.h"
#include "proto/grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "support/harness.h"
#include "support/nats_server.h"
#include "support/wire.h"

namespace {

namespace pb = google::protobuf;
using testsupport::In;
using testsupport::InProcessService;
using testsupport::NatsServer;
using testsupport::RawSubscriber;
using namespace std::chrono_literals;

// 4,194,304 bytes. The size test expects a request of exactly this encoded size to go through and
// one of 4,194,305 to be refused with both numbers in the message.
constexpr int kMaxRequest = 4 * 1024 * 1024;  // gRPC's default receive limit

// A real nats-server and the service in this process. The NATS maximum
// payload is raised so that a request at gRPC's limit still publishes.
class ServiceFixture : public ::testing::Test {
 protected:
  // The NATS limit of 8388608 is twice kMaxRequest. A request at the gRPC limit carries a payload
  // just under 4 MiB, and NATS must accept it so the test can check that it arrives.
  ServiceFixture()
      : nats_(testsupport::NatsServerOptions{.config = "max_payload: 8388608"}), svc_(nats_.url()) {
    // As the host does: protobuf's own complaints must not reach stderr.
    host::RouteFrameworkLogging();
  }

  // nats_ must stay declared before svc_. Members are built in declaration order, so
  // svc_(nats_.url()) only gets the URL of a running server while that order holds.
  NatsServer nats_;
  InProcessService svc_;
};

// ---------------------------------------------------------------------------
// Reflection, run once per protocol version.

struct V1 {
  using Service = grpc::reflection::v1::ServerReflection;
  using Request = grpc::reflection::v1::ServerReflectionRequest;
  using Response = grpc::reflection::v1::ServerReflectionResponse;
};
// Has the same three aliases as V1, so each test body compiles unchanged against either reflection
// version.
struct V1Alpha {
  using Service = grpc::reflection::v1alpha::ServerReflection;
  using Request = grpc::reflection::v1alpha::ServerReflectionRequest;
  using Response = grpc::reflection::v1alpha::ServerReflectionResponse;
};

// Name generator for TYPED_TEST_SUITE. gtest calls GetName with the type's index, which is ignored
// here, and uses the result as the test name's suffix.
struct VersionNames {
  template <class V>
  static std::string GetName(int) {
    // Every type other than V1 is named "v1alpha", which is enough for the two types in Versions.
    return std::is_same_v<V, V1> ? "v1" : "v1alpha";
  }
};

// One ServerReflectionInfo stream.
template <class V>
class ReflectionStream {
 public:
  // stub_ is declared before ctx_ and stream_, so the stub exists when the call starts. The
  // deadline has to be on the context before ServerReflectionInfo begins the call, and the 30 s
  // bound keeps a stuck server from hanging a test.
  explicit ReflectionStream(const std::shared_ptr<grpc::Channel>& channel)
      : stub_(V::Service::NewStub(channel)) {
    ctx_.set_deadline(In(30s));
    stream_ = stub_->ServerReflectionInfo(&ctx_);
  }

  // Sends `req` and reads its answer.
  typename V::Response Ask(const typename V::Request& req) {
    // Uses EXPECT rather than ASSERT. A failed write or read still returns, handing back a default
    // response whose message_response_case is unset, so the caller's own checks then fail with a
    // readable dump.
    typename V::Response resp;
    EXPECT_TRUE(stream_->Write(req));
    EXPECT_TRUE(stream_->Read(&resp));
    return resp;
  }

  // Sends `req` without reading its answer.
  void Send(const typename V::Request& req) { EXPECT_TRUE(stream_->Write(req)); }
  // Returns false once the server has ended the stream. The pipelined test uses this to read
  // answers after sending every request.
  bool Read(typename V::Response* resp) { return stream_->Read(resp); }

  // Half-closes, checks nothing more arrives and returns the final status.
  grpc::Status Close() {
    // WritesDone tells the server that no more requests come, and the server then finishes the
    // stream. The Read below must see the end, and only then does Finish return the status.
    stream_->WritesDone();
    typename V::Response extra;
    EXPECT_FALSE(stream_->Read(&extra)) << extra.DebugString();
    return stream_->Finish();
  }

 private:
  // Members are destroyed in reverse order, so stream_ goes first, while the ctx_ and stub_ it was
  // created from still exist.
  std::unique_ptr<typename V::Service::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<typename V::Request, typename V::Response>> stream_;
};

// Each TYPED_TEST below runs once per type in Versions, each time with a fresh NATS server and
// in-process service from ServiceFixture.
template <class V>
class ReflectionTest : public ServiceFixture {
 protected:
  using Request = typename V::Request;
  using Response = typename V::Response;

  // Each stream gets its own channel from the in-process service.
  ReflectionStream<V> Open() { return ReflectionStream<V>(svc_.NewChannel()); }

  // The host is set so that tests can check that valid_host echoes it back.
  static Request ListServices() {
    Request r;
    r.set_host("localhost");
    r.set_list_services("*");
    return r;
  }
  // Each builder below sets exactly one case of the request's message_request oneof.
  static Request FileByName(const std::string& name) {
    Request r;
    r.set_file_by_filename(name);
    return r;
  }
  static Request FileOfSymbol(const std::string& symbol) {
    Request r;
    r.set_file_containing_symbol(symbol);
    return r;
  }
  static Request FileOfExtension(const std::string& type, int number) {
    Request r;
    r.mutable_file_containing_extension()->set_containing_type(type);
    r.mutable_file_containing_extension()->set_extension_number(number);
    return r;
  }
  static Request ExtensionNumbers(const std::string& type) {
    Request r;
    r.set_all_extension_numbers_of_type(type);
    return r;
  }

  // The decoded files of a file_descriptor_response, in the order sent.
  static std::vector<pb::FileDescriptorProto> Files(const Response& resp) {
    // The response carries serialized FileDescriptorProto bytes. Each is parsed, and a file that
    // fails to parse is still pushed, so counts stay aligned while the EXPECT reports the failure.
    std::vector<pb::FileDescriptorProto> files;
    EXPECT_EQ(resp.message_response_case(), Response::kFileDescriptorResponse)
        << resp.DebugString();
    for (const std::string& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
      pb::FileDescriptorProto f;
      EXPECT_TRUE(f.ParseFromString(bytes));
      files.push_back(std::move(f));
    }
    return files;
  }

  // Names are kept in the order the server sent them, so callers comparing vectors check both
  // order and the absence of extra services.
  static std::vector<std::string> ServiceNames(const Response& resp) {
    std::vector<std::string> names;
    EXPECT_EQ(resp.message_response_case(), Response::kListServicesResponse) << resp.DebugString();
    for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
    return names;
  }
};

using Versions = ::testing::Types<V1, V1Alpha>;
// VersionNames makes the instances read as v1 and v1alpha in test output.
TYPED_TEST_SUITE(ReflectionTest, Versions, VersionNames);

TYPED_TEST(ReflectionTest, ListsEveryRegisteredServiceAndEchoesTheRequest) {
  auto stream = this->Open();
  const auto req = this->ListServices();
  const auto resp = stream.Ask(req);
  // The in-process service does not list grpc.health.v1.Health. Only the service binary adds it
  // (see TheServiceBinaryServesItToo).
  EXPECT_EQ(
      this->ServiceNames(resp),
      (std::vector<std::string>{"grpc.reflection.v1.ServerReflection",
                                "grpc.reflection.v1alpha.ServerReflection", "nats.NATSService"}));
  EXPECT_EQ(resp.valid_host(), "localhost");
  // Messages are compared through their serialized bytes, because protobuf messages have no
  // operator==.
  EXPECT_EQ(resp.original_request().SerializeAsString(), req.SerializeAsString());
  EXPECT_TRUE(stream.Close().ok());
}

TYPED_TEST(ReflectionTest, ServesNatsProtoUnderItsCompiledName) {
  auto stream = this->Open();
  // With a single file in the answer, the comparisons below can index files[0] directly.
  const auto files = this->Files(stream.Ask(this->FileByName("proto/nats.proto")));
  ASSERT_EQ(files.size(), 1u);  // no imports
  const pb::FileDescriptorProto& f = files[0];
  EXPECT_EQ(f.name(), "proto/nats.proto");
  EXPECT_EQ(f.package(), "nats");
  EXPECT_EQ(f.syntax(), "proto3");
  EXPECT_EQ(f.dependency_size(), 0);

  std::vector<std::string> messages;
  for (const auto& m : f.message_type()) messages.push_back(m.name());
  // Compared as a vector, so the declaration order of the messages in the file is part of the
  // contract.
  EXPECT_EQ(messages,
            (std::vector<std::string>{"PublishRequest", "PublishResponse", "JetStreamOptions",
                                      "JetStreamResponse", "JetStreamPublishRequest",
                                      "JetStreamPublishResponse", "SubscribeRequest", "Message"}));

  using FD = pb::FieldDescriptorProto;
  // The defaults fit scalar fields. Only the map fields override label and typeName, with repeated
  // and their generated entry type.
  struct Field {
    std::string message, name;
    int number;
    std::string jsonName;
    FD::Type type;
    FD::Label label = FD::LABEL_OPTIONAL;
    std::string typeName = "";
  };
  // json_name is the lowerCamelCase form of the field name, e.g. wait_stall becomes waitStall and
  // pending_bytes_limit becomes pendingBytesLimit.
  const Field fields[] = {
      {"PublishRequest", "subject", 1, "subject", FD::TYPE_STRING},
      {"PublishRequest", "payload", 2, "payload", FD::TYPE_BYTES},
      {"PublishRequest", "reply", 3, "reply", FD::TYPE_STRING},
      {"PublishRequest", "headers", 4, "headers", FD::TYPE_MESSAGE, FD::LABEL_REPEATED,
       ".nats.PublishRequest.HeadersEntry"},
      {"PublishResponse", "ok", 1, "ok", FD::TYPE_BOOL},
      {"PublishResponse", "err", 2, "err", FD::TYPE_STRING},
      {"JetStreamOptions", "prefix", 1, "prefix", FD::TYPE_STRING},
      {"JetStreamOptions", "domain", 2, "domain", FD::TYPE_STRING},
      {"JetStreamOptions", "timeout", 3, "timeout", FD::TYPE_DOUBLE},
      {"JetStreamResponse", "ok", 1, "ok", FD::TYPE_BOOL},
      {"JetStreamResponse", "err", 2, "err", FD::TYPE_STRING},
      {"JetStreamPublishRequest", "subject", 1, "subject", FD::TYPE_STRING},
      {"JetStreamPublishRequest", "payload", 2, "payload", FD::TYPE_BYTES},
      {"JetStreamPublishRequest", "wait_stall", 3, "waitStall", FD::TYPE_DOUBLE},
      {"JetStreamPublishRequest", "stream", 4, "stream", FD::TYPE_STRING},
      {"JetStreamPublishRequest", "headers", 5, "headers", FD::TYPE_MESSAGE, FD::LABEL_REPEATED,
       ".nats.JetStreamPublishRequest.HeadersEntry"},
      {"JetStreamPublishRequest", "msg_ttl", 6, "msgTtl", FD::TYPE_DOUBLE},
      {"JetStreamPublishResponse", "ok", 1, "ok", FD::TYPE_BOOL},
      {"JetStreamPublishResponse", "stream", 2, "stream", FD::TYPE_STRING},
      {"JetStreamPublishResponse", "seq", 3, "seq", FD::TYPE_UINT64},
      {"JetStreamPublishResponse", "err", 4, "err", FD::TYPE_STRING},
      {"SubscribeRequest", "subject", 1, "subject", FD::TYPE_STRING},
      {"SubscribeRequest", "queue", 2, "queue", FD::TYPE_STRING},
      {"SubscribeRequest", "max_msgs", 3, "maxMsgs", FD::TYPE_INT32},
      {"SubscribeRequest", "pending_msgs_limit", 4, "pendingMsgsLimit", FD::TYPE_INT32},
      {"SubscribeRequest", "pending_bytes_limit", 5, "pendingBytesLimit", FD::TYPE_INT32},
      {"Message", "subject", 1, "subject", FD::TYPE_STRING},
      {"Message", "data", 2, "data", FD::TYPE_BYTES},
      {"Message", "reply", 3, "reply", FD::TYPE_STRING},
      {"Message", "headers", 4, "headers", FD::TYPE_MESSAGE, FD::LABEL_REPEATED,
       ".nats.Message.HeadersEntry"},
  };
  // The pointers point into f's repeated field and are valid for as long as f lives.
  std::map<std::string, const pb::DescriptorProto*> byName;
  for (const auto& m : f.message_type()) byName[m.name()] = &m;
  // Tallies how many fields the table lists for each message. The loop after the table compares
  // this tally with field_size, so a field the server sends but the table lacks fails the test.
  std::map<std::string, int> expectedCount;
  for (const Field& want : fields) {
    SCOPED_TRACE(want.message + "." + want.name);
    ++expectedCount[want.message];
    ASSERT_TRUE(byName.count(want.message));
    const FD* got = nullptr;
    for (const FD& fd : byName[want.message]->field()) {
      if (fd.name() == want.name) got = &fd;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->number(), want.number);
    EXPECT_EQ(got->json_name(), want.jsonName);
    EXPECT_EQ(got->type(), want.type);
    EXPECT_EQ(got->label(), want.label);
    EXPECT_EQ(got->type_name(), want.typeName);
  }
  for (const auto& [name, m] : byName) {
    // operator[] yields 0 for a message absent from the table, so such a message would have to
    // have no fields.
    EXPECT_EQ(m->field_size(), expectedCount[name]) << name;
  }

  // Eleven message types in all: the eight above and three map entries.
  int messageTypes = 0;
  std::vector<std::string> entriesOf;
  for (const auto& m : f.message_type()) {
    // Counts the top-level types and then their nested types. With eight messages and three
    // HeadersEntry maps that is 11.
    ++messageTypes;
    for (const auto& nested : m.nested_type()) {
      ++messageTypes;
      SCOPED_TRACE(m.name() + "." + nested.name());
      entriesOf.push_back(m.name());
      EXPECT_EQ(nested.name(), "HeadersEntry");
      // map_entry marks the synthetic message that protoc generates for a map<string, string>
      // field: key is field 1 and value is field 2.
      EXPECT_TRUE(nested.options().map_entry());
      ASSERT_EQ(nested.field_size(), 2);
      EXPECT_EQ(nested.field(0).name(), "key");
      EXPECT_EQ(nested.field(0).number(), 1);
      EXPECT_EQ(nested.field(0).type(), FD::TYPE_STRING);
      EXPECT_EQ(nested.field(1).name(), "value");
      EXPECT_EQ(nested.field(1).number(), 2);
      EXPECT_EQ(nested.field(1).type(), FD::TYPE_STRING);
    }
  }
  EXPECT_EQ(messageTypes, 11);
  EXPECT_EQ(entriesOf,
            (std::vector<std::string>{"PublishRequest", "JetStreamPublishRequest", "Message"}));

  ASSERT_EQ(f.service_size(), 1);
  const auto& svc = f.service(0);
  EXPECT_EQ(svc.name(), "NATSService");
  struct Method {
    std::string name, input, output;
    bool serverStreaming;
  };
  const Method methods[] = {
      {"Publish", ".nats.PublishRequest", ".nats.PublishResponse", false},
      {"GetJetStream", ".nats.JetStreamOptions", ".nats.JetStreamResponse", false},
      {"JetStreamPublish", ".nats.JetStreamPublishRequest", ".nats.JetStreamPublishResponse",
       false},
      {"Subscribe", ".nats.SubscribeRequest", ".nats.Message", true},
  };
  ASSERT_EQ(svc.method_size(), 4);
  // Compared by index, so the methods must arrive in their declared order.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(methods[i].name);
    EXPECT_EQ(svc.method(i).name(), methods[i].name);
    EXPECT_EQ(svc.method(i).input_type(), methods[i].input);
    EXPECT_EQ(svc.method(i).output_type(), methods[i].output);
    EXPECT_EQ(svc.method(i).server_streaming(), methods[i].serverStreaming);
    // No method streams requests from the client, while Subscribe alone streams replies.
    EXPECT_FALSE(svc.method(i).client_streaming());
  }

  // A client can rebuild the file from what it was sent.
  pb::DescriptorPool pool;
  // BuildFile returns null if anything in the file fails to resolve. nats.proto has no imports, so
  // its HeadersEntry type names must resolve within the file itself.
  const pb::FileDescriptor* built = pool.BuildFile(f);
  ASSERT_NE(built, nullptr);
  EXPECT_NE(built->FindServiceByName("NATSService"), nullptr);
}

TYPED_TEST(ReflectionTest, FindsTheFileOfEveryKindOfSymbol) {
  // Covers a service, a message, a method, a field, a nested map-entry type and a nested enum.
  // Each answer's first file must be the one that defines the symbol, and any dependencies come
  // after it.
  const std::pair<std::string, std::string> cases[] = {
      {"nats.NATSService", "proto/nats.proto"},
      {"nats.Message", "proto/nats.proto"},
      {"nats.NATSService.Subscribe", "proto/nats.proto"},
      {"nats.PublishRequest.subject", "proto/nats.proto"},
      {"nats.JetStreamPublishRequest.HeadersEntry", "proto/nats.proto"},
      {"grpc.reflection.v1.ServerReflection", "proto/grpc/reflection/v1/reflection.proto"},
      {"grpc.reflection.v1alpha.ErrorResponse", "proto/grpc/reflection/v1alpha/reflection.proto"},
      {"google.protobuf.FieldDescriptorProto.Type", "google/protobuf/descriptor.proto"},
  };
  auto stream = this->Open();
  for (const auto& [symbol, file] : cases) {
    SCOPED_TRACE(symbol);
    const auto files = this->Files(stream.Ask(this->FileOfSymbol(symbol)));
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files[0].name(), file);
  }

  // The file of the service lists its four methods.
  const auto files = this->Files(stream.Ask(this->FileOfSymbol("nats.NATSService")));
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files[0].service_size(), 1);
  std::vector<std::string> methods;
  for (const auto& m : files[0].service(0).method()) methods.push_back(m.name());
  EXPECT_EQ(methods,
            (std::vector<std::string>{"Publish", "GetJetStream", "JetStreamPublish", "Subscribe"}));
  EXPECT_TRUE(stream.Close().ok());
}

TYPED_TEST(ReflectionTest, SendsEachTransitiveDependencyOnce) {
  // api.proto imports source_context.proto and type.proto; type.proto
  // imports any.proto and source_context.proto again.
  auto stream = this->Open();
  // The requested file must come first, and its imports follow.
  const auto files = this->Files(stream.Ask(this->FileByName("google/protobuf/api.proto")));
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0].name(), "google/protobuf/api.proto");
  // A multiset keeps duplicates, so source_context.proto sent twice, once for each importer, would
  // fail the comparison.
  std::multiset<std::string> names;
  pb::SimpleDescriptorDatabase db;
  for (const auto& f : files) {
    names.insert(f.name());
    EXPECT_TRUE(db.Add(f)) << f.name();
  }
  EXPECT_EQ(names, (std::multiset<std::string>{
                       "google/protobuf/any.proto", "google/protobuf/api.proto",
                       "google/protobuf/source_context.proto", "google/protobuf/type.proto"}));
  // Complete: the file builds from nothing but what was sent.
  pb::DescriptorPool pool(&db);
  EXPECT_NE(pool.FindFileByName("google/protobuf/api.proto"), nullptr);
  EXPECT_TRUE(stream.Close().ok());
}

// nats.Message declares no extensions, so the answer is an empty number list rather than an error.
TYPED_TEST(ReflectionTest, AnswersExtensionQueriesFromThePool) {
  auto stream = this->Open();
  const auto resp = stream.Ask(this->ExtensionNumbers("nats.Message"));
  ASSERT_EQ(resp.message_response_case(), TestFixture::Response::kAllExtensionNumbersResponse)
      << resp.DebugString();
  EXPECT_EQ(resp.all_extension_numbers_response().base_type_name(), "nats.Message");
  EXPECT_EQ(resp.all_extension_numbers_response().extension_number_size(), 0);
  EXPECT_TRUE(stream.Close().ok());
}

TYPED_TEST(ReflectionTest, UnknownNamesAreNotFoundAndTheStreamGoesOn) {
  using Req = typename TestFixture::Request;
  // Each lookup fails with an in-band error response while the stream itself stays open. The empty
  // symbol yields a message ending in a trailing space.
  const std::pair<Req, std::string> cases[] = {
      {this->FileByName("proto/missing.proto"), "file not found: proto/missing.proto"},
      {this->FileOfSymbol("nats.NoSuchThing"), "symbol not found: nats.NoSuchThing"},
      {this->FileOfSymbol(""), "symbol not found: "},
      {this->FileOfExtension("nats.NoSuchType", 1), "type not found: nats.NoSuchType"},
      {this->FileOfExtension("nats.Message", 100), "extension 100 of nats.Message not found"},
      {this->ExtensionNumbers("nats.NoSuchType"), "type not found: nats.NoSuchType"},
  };
  auto stream = this->Open();
  for (const auto& [req, message] : cases) {
    SCOPED_TRACE(req.ShortDebugString());
    const auto resp = stream.Ask(req);
    ASSERT_EQ(resp.message_response_case(), TestFixture::Response::kErrorResponse)
        << resp.DebugString();
    EXPECT_EQ(resp.error_response().error_code(), 5);  // NOT_FOUND
    EXPECT_EQ(resp.error_response().error_message(), message);
    EXPECT_EQ(resp.original_request().SerializeAsString(), req.SerializeAsString());
  }
  // Still answering after the errors.
  const auto files = this->Files(stream.Ask(this->FileOfSymbol("nats.Message")));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name(), "proto/nats.proto");
  EXPECT_TRUE(stream.Close().ok());
}

// The requests get distinct hosts, so each answer's valid_host ties it to one request. A mixed-up
// order fails on the host as well as on the echoed request.
TYPED_TEST(ReflectionTest, AnswersSeveralRequestsOnOneStreamInOrder) {
  using Req = typename TestFixture::Request;
  using Resp = typename TestFixture::Response;
  std::vector<Req> reqs = {this->ListServices(), this->FileByName("proto/nats.proto"),
                           this->FileOfSymbol("nats.Nope"), this->FileOfSymbol("nats.NATSService"),
                           this->ExtensionNumbers("nats.PublishRequest")};
  for (size_t i = 0; i < reqs.size(); ++i) reqs[i].set_host("host-" + std::to_string(i));
  const typename Resp::MessageResponseCase want[] = {
      Resp::kListServicesResponse, Resp::kFileDescriptorResponse, Resp::kErrorResponse,
      Resp::kFileDescriptorResponse, Resp::kAllExtensionNumbersResponse};

  // All requests go out before the first answer is read.
  auto stream = this->Open();
  // Every request is written before any answer is read. Answers coming back in request order shows
  // the server handles a pipelined stream in sequence.
  for (const auto& r : reqs) stream.Send(r);
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    Resp resp;
    ASSERT_TRUE(stream.Read(&resp));
    EXPECT_EQ(resp.original_request().SerializeAsString(), reqs[i].SerializeAsString());
    EXPECT_EQ(resp.valid_host(), reqs[i].host());
    EXPECT_EQ(resp.message_response_case(), want[i]);
  }
  // Then one at a time on the same stream.
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    const Resp resp = stream.Ask(reqs[i]);
    EXPECT_EQ(resp.original_request().SerializeAsString(), reqs[i].SerializeAsString());
    EXPECT_EQ(resp.message_response_case(), want[i]);
  }
  EXPECT_TRUE(stream.Close().ok());
}

TYPED_TEST(ReflectionTest, TheServiceBinaryServesItToo) {
  // Starts the service binary as its own process against the same NATS server. WaitReady must
  // succeed before a channel is opened to its address.
  testsupport::ServiceProcess proc(this->nats_.url());
  ASSERT_TRUE(proc.WaitReady());
  ReflectionStream<TypeParam> stream(
      grpc::CreateChannel(proc.address(), grpc::InsecureChannelCredentials()));
  // The binary serves health checking too.
  EXPECT_EQ(this->ServiceNames(stream.Ask(this->ListServices())),
            (std::vector<std::string>{"grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection",
                                      "grpc.reflection.v1alpha.ServerReflection",
                                      "nats.NATSService"}));
  const auto files = this->Files(stream.Ask(this->FileOfSymbol("nats.NATSService")));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name(), "proto/nats.proto");
  const auto health = this->Files(stream.Ask(this->FileOfSymbol("grpc.health.v1.Health")));
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].name(), "proto/grpc/health/v1/health.proto");
  EXPECT_EQ(health[0].package(), "grpc.health.v1");
  ASSERT_EQ(health[0].service_size(), 1);
  ASSERT_EQ(health[0].service(0).method_size(), 2);
  EXPECT_EQ(health[0].service(0).method(0).name(), "Check");
  EXPECT_EQ(health[0].service(0).method(1).name(), "Watch");
  EXPECT_TRUE(health[0].service(0).method(1).server_streaming());
  EXPECT_TRUE(stream.Close().ok());
}

// A default Request has no message_request case set. Instead of an in-band error, the server ends
// the whole stream with INVALID_ARGUMENT, and Close still sees no further response before Finish.
TYPED_TEST(ReflectionTest, RequestWithoutQuestionEndsTheStream) {
  auto stream = this->Open();
  stream.Send(typename TestFixture::Request());
  const grpc::Status st = stream.Close();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "invalid MessageRequest: <nil>");
}

// ---------------------------------------------------------------------------
// Raw calls: paths and bodies a generated client would never send.

struct RawResult {
  grpc::Status status;
  std::string body;
};

// Calls a path with a raw body through GenericStub, bypassing generated code, so paths and bytes
// no generated client would produce can be sent.
RawResult CallRaw(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                  const std::string& body) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(In(10s));
  grpc::Slice slice(body);
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp,
                 [&done](grpc::Status st) { done.set_value(std::move(st)); });
  RawResult r;
  r.status = done.get_future().get();
  // The body is only collected for an OK status and stays empty otherwise.
  if (r.status.ok()) {
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(resp.Dump(&slices).ok());
    for (const grpc::Slice& s : slices) {
      // Slice::begin yields unsigned bytes, hence the cast for appending to a string.
      r.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  return r;
}

// Collects what is written to file descriptor 2 while it lives.
class StderrCapture {
 public:
  // Flushes stderr first so that earlier buffered output does not land in the capture. dup keeps
  // the old descriptor 2, and dup2 points descriptor 2 at the temporary file, which also captures
  // writes from other threads and from code writing to descriptor 2 directly.
  StderrCapture() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }
  // Restores descriptor 2 before reading, so nothing written later mixes in, and rewinds because
  // the writes left the file position at the end.
  std::string Text() {
    Restore();
    std::string text;
    std::rewind(file_);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
    return text;
  }

 private:
  // Setting saved_ to -1 makes repeated calls do nothing, so Text followed by the destructor
  // restores only once.
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

class ContractTest : public ServiceFixture {
 protected:
  // Publishes a marker through the service and expects it to be the next
  // message `sub` sees: whatever was refused before it never reached NATS.
  void ExpectNextIsMarker(RawSubscriber& sub) {
    auto stub = svc_.NewStub();
    grpc::ClientContext ctx;
    ctx.set_deadline(In(10s));
    nats::PublishRequest req;
    req.set_subject("contract.marker");
    nats::PublishResponse resp;
    ASSERT_TRUE(stub->Publish(&ctx, req, &resp).ok());
    ASSERT_TRUE(resp.ok()) << resp.err();
    auto m = sub.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->subject, "contract.marker");
  }
};

// An empty body is enough, because an unknown path fails before anything is decoded. The
// nats.NATSServic case shows that a service name must match whole, not as a prefix.
TEST_F(ContractTest, UnknownPathsAreUnimplemented) {
  const std::pair<std::string, std::string> cases[] = {
      {"/nats.NATSService/Nope", "unknown method Nope for service nats.NATSService"},
      {"/other.Svc/X", "unknown service other.Svc"},
      {"/grpc.reflection.v1.ServerReflection/Nope",
       "unknown method Nope for service grpc.reflection.v1.ServerReflection"},
      {"/nats.NATSServic/Publish", "unknown service nats.NATSServic"},
      {"/grpc.health.v1.Health/Nope", "unknown method Nope for service grpc.health.v1.Health"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    const RawResult r = CallRaw(svc_.NewChannel(), path, "");
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(r.status.error_message(), message);
  }
}

TEST_F(ContractTest, RequestSizeLimitIsFourMebibytes) {
  grpc::ChannelArguments args;
  // gRPC reads -1 as no send limit, so the server's receive check is what gets tested.
  args.SetMaxSendMessageSize(-1);  // let the client send past the server's limit
  auto stub = nats::NATSService::NewStub(
      grpc::CreateCustomChannel(svc_.address(), grpc::InsecureChannelCredentials(), args));
  RawSubscriber sub(nats_.port(), ">");

  struct Case {
    size_t encodedSize;
    grpc::StatusCode code;
    std::string message;
  };
  // Two wordings tell the layers apart. The service's own check rejects at 4194305. Past
  // kFrameworkReceiveLimit, whose value the message shows as 8388608, gRPC itself refuses with its
  // capitalized message.
  const Case cases[] = {
      {kMaxRequest, grpc::StatusCode::OK, ""},
      {kMaxRequest + 1, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "grpc: received message larger than max (4194305 vs. 4194304)"},
      // Past the bound the framework itself receives, it refuses the
      // message with its own wording.
      {bridge::kFrameworkReceiveLimit + size_t{1}, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "Received message larger than max (8388609 vs. 8388608)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encodedSize);
    nats::PublishRequest req;
    req.set_subject("big");
    req.set_payload(std::string(c.encodedSize, 'x'));
    // Shrinks the payload by the encoding overhead. For 4194304: subject "big" costs 5 bytes and
    // the payload tag 1, and its length varint takes 4 bytes for any length from 2^21 to 2^28-1.
    // The overhead is 10, so a payload of 4194294 gives exactly 4194304 bytes.
    req.set_payload(std::string(c.encodedSize - (req.ByteSizeLong() - c.encodedSize), 'x'));
    ASSERT_EQ(req.ByteSizeLong(), c.encodedSize);

    grpc::ClientContext ctx;
    ctx.set_deadline(In(30s));
    nats::PublishResponse resp;
    const grpc::Status st = stub->Publish(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_TRUE(resp.ok()) << resp.err();
      // A payload of several MiB may take longer to arrive, hence the explicit wait.
      auto m = sub.Next(10s);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->subject, "big");
      EXPECT_EQ(m->data.size(), req.payload().size());
    }
  }
  // Every method checks the size before decoding: a string field 1 of
  // 4,194,300 bytes makes a request of 4,194,305.
  std::string body = "\x0a";  // field 1, length-delimited
  size_t n = 4194300;
  // Emits the low 7 bits with the high bit set while more bits remain. 4194300 gives three such
  // bytes and then a final 1, so the length takes 4 bytes, and 1 tag plus 4 plus 4194300 makes
  // 4194305.
  for (; n >= 0x80; n >>= 7) body.push_back(static_cast<char>(n | 0x80));
  body.push_back(static_cast<char>(n));
  body.append(4194300, 'x');
  ASSERT_EQ(body.size(), kMaxRequest + size_t{1});
  // Field 1 is a string in each of these requests, and 'x' bytes are valid UTF-8. The body would
  // decode, so the refusal can only come from the size check.
  for (const char* path : {"/nats.NATSService/GetJetStream", "/nats.NATSService/JetStreamPublish",
                           "/nats.NATSService/Subscribe"}) {
    SCOPED_TRACE(path);
    const RawResult r = CallRaw(svc_.NewChannel(), path, body);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(r.status.error_message(),
              "grpc: received message larger than max (4194305 vs. 4194304)");
  }
  // Proves that none of the oversized requests was published.
  ExpectNextIsMarker(sub);
}

// A request body that does not decode never reaches the operation; the
// call ends with Internal and the decoder's reason.
TEST_F(ContractTest, UndecodableRequestsFailAndAreNeverPublished) {
  RawSubscriber sub(nats_.port(), ">");
  using namespace std::string_literals;
  const std::string wire = "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data";
  const std::string utf8 = "grpc: error unmarshalling request: string field contains invalid UTF-8";
  // Tags are the field number shifted left by 3, with wire type 2 for lengths: 0x0a is field 1,
  // 0x1a field 3 (reply) and 0x22 field 4 (a headers map entry whose key is 0x0a and value 0x12).
  const struct {
    const char* name;
    std::string body;
    std::string message;
  } cases[] = {
      {"garbage", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"s, wire},  // endless varint tag
      {"truncated subject", "\x0a\x10short"s, wire},                       // 16 bytes announced
      {"wire type 7", "\x0f\x01"s, wire},                                  // no such wire type
      {"field number 0", "\x02\x01x"s, wire},                              // field 0 is invalid
      {"invalid UTF-8 subject", "\x0a\x02\xff\xfe"s, utf8},                // proto3 string
      {"invalid UTF-8 reply", "\x0a\x01s\x1a\x02\xff\xfe"s, utf8},         // proto3 string
      {"invalid UTF-8 header key", "\x0a\x01s\x22\x07\x0a\x02\xff\xfe\x12\x01v"s, utf8},
      {"invalid UTF-8 header value", "\x0a\x01s\x22\x06\x0a\x01k\x12\x01\xff"s, utf8},
  };
  // Started before the calls, so whatever the decoder writes to descriptor 2 while failing is
  // caught.
  StderrCapture err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawResult r = CallRaw(svc_.NewChannel(), "/nats.NATSService/Publish", c.body);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(r.status.error_message(), c.message);
  }
  // The other unary methods decode the same way.
  for (const char* path : {"/nats.NATSService/GetJetStream", "/nats.NATSService/JetStreamPublish"}) {
    SCOPED_TRACE(path);
    const RawResult r = CallRaw(svc_.NewChannel(), path, "\x0a\x02\xff\xfe"s);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(r.status.error_message(), utf8);
  }
  // Subscribe's request, read from its stream, says so in its own words.
  for (const auto& [body, reason] :
       {std::pair{"\x0a\x02\xff\xfe"s, "string field contains invalid UTF-8"s},
        std::pair{"\x0a\x10short"s, "proto: cannot parse invalid wire-format data"s}}) {
    const RawResult r = CallRaw(svc_.NewChannel(), "/nats.NATSService/Subscribe", body);
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(r.status.error_message(), "grpc: failed to unmarshal the received message: " + reason);
  }
  // Text also restores descriptor 2 before the marker is sent.
  EXPECT_EQ(err.Text(), "");  // protobuf's UTF-8 complaints stay out of the log
  ExpectNextIsMarker(sub);
}

// 0x12 is field 2 (payload), a bytes field, so 0xff 0xfe pass here although they fail in a string
// field.
TEST_F(ContractTest, BytesFieldsCarryAnyOctets) {
  RawSubscriber sub(nats_.port(), ">");
  // subject "s", payload 0xff 0xfe: the same bytes that break a string field.
  const RawResult r = CallRaw(svc_.NewChannel(), "/nats.NATSService/Publish",
                              std::string("\x0a\x01s\x12\x02\xff\xfe"));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  nats::PublishResponse resp;
  ASSERT_TRUE(resp.ParseFromString(r.body));
  EXPECT_TRUE(resp.ok()) << resp.err();
  auto m = sub.Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subject, "s");
  EXPECT_EQ(m->data, "\xff\xfe");
}

// In proto3, fields without explicit presence are not serialized when they hold their default
// value, so setting them explicitly changes nothing on the wire.
TEST_F(ContractTest, AllDefaultRequestsAreEmptyOnTheWire) {
  nats::PublishRequest explicitDefaults;
  explicitDefaults.set_subject("");
  explicitDefaults.set_payload("");
  explicitDefaults.set_reply("");
  nats::JetStreamPublishRequest jsDefaults;
  jsDefaults.set_wait_stall(0);
  jsDefaults.set_msg_ttl(0);
  const std::pair<std::string, const pb::Message*> cases[] = {
      {"PublishRequest{}", &nats::PublishRequest::default_instance()},
      {"PublishRequest with defaults set", &explicitDefaults},
      {"JetStreamOptions{}", &nats::JetStreamOptions::default_instance()},
      {"JetStreamPublishRequest with defaults set", &jsDefaults},
      {"SubscribeRequest{}", &nats::SubscribeRequest::default_instance()},
  };
  for (const auto& [name, msg] : cases) {
    EXPECT_EQ(msg->ByteSizeLong(), 0u) << name;
    EXPECT_EQ(msg->SerializeAsString(), "") << name;
  }

  // An empty body is a valid all-default PublishRequest: it decodes, reaches
  // Publish, and the empty subject is refused in-band.
  const RawResult r = CallRaw(svc_.NewChannel(), "/nats.NATSService/Publish", "");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  nats::PublishResponse resp;
  ASSERT_TRUE(resp.ParseFromString(r.body));
  EXPECT_FALSE(resp.ok());
  EXPECT_EQ(resp.err(), "nats: invalid subject");
}

}  // namespace
