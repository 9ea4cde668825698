#include "api/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "proto/grpc/reflection/v1/reflection.grpc.pb.h"
#include "proto/grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace api {
namespace {

namespace pb = google::protobuf;

// The generated types of one version of the protocol. Both versions have
// the same messages and accessors, so everything below is written once.
template <class Svc, class Req, class Resp>
struct Version {
  using Service = Svc;
  using Request = Req;
  using Response = Resp;
};

using V1 =
    Version<grpc::reflection::v1::ServerReflection, grpc::reflection::v1::ServerReflectionRequest,
            grpc::reflection::v1::ServerReflectionResponse>;
using V1Alpha = Version<grpc::reflection::v1alpha::ServerReflection,
                        grpc::reflection::v1alpha::ServerReflectionRequest,
                        grpc::reflection::v1alpha::ServerReflectionResponse>;

// Stream-ending status for a request that asks nothing (grpc-go's
// text).
constexpr char kNoMessageRequest[] = "invalid MessageRequest: <nil>";

template <class Response>
void SetError(Response* resp, grpc::StatusCode code, std::string message) {
  auto* err = resp->mutable_error_response();
  err->set_error_code(static_cast<int32_t>(code));
  err->set_error_message(std::move(message));
}

// Serializes `file` and then every file it depends on, directly or not,
// breadth first; each file once. json_name is filled in for every field so
// that clients see the JSON names protoc assigned.
template <class Response>
void SetFileWithDependencies(const pb::FileDescriptor* file, Response* resp) {
  auto* out = resp->mutable_file_descriptor_response();
  std::set<const pb::FileDescriptor*> seen{file};
  std::vector<const pb::FileDescriptor*> queue{file};
  for (size_t i = 0; i < queue.size(); ++i) {
    const pb::FileDescriptor* f = queue[i];
    pb::FileDescriptorProto proto;
    f->CopyTo(&proto);
    f->CopyJsonNameTo(&proto);
    out->add_file_descriptor_proto(proto.SerializeAsString());
    for (int d = 0; d < f->dependency_count(); ++d) {
      if (seen.insert(f->dependency(d)).second) queue.push_back(f->dependency(d));
    }
  }
}

// Fills `resp` with the answer to `req` from the descriptors compiled into
// the process. False when `req` asks nothing; the stream then ends.
template <class V>
bool Answer(const typename V::Request& req, const std::vector<std::string>& services,
            typename V::Response* resp) {
  using Request = typename V::Request;
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  resp->set_valid_host(req.host());
  *resp->mutable_original_request() = req;

  switch (req.message_request_case()) {
    case Request::kFileByFilename: {
      const pb::FileDescriptor* file = pool->FindFileByName(req.file_by_filename());
      if (file == nullptr) {
        SetError(resp, grpc::StatusCode::NOT_FOUND, "file not found: " + req.file_by_filename());
      } else {
        SetFileWithDependencies(file, resp);
      }
      return true;
    }
    case Request::kFileContainingSymbol: {
      const pb::FileDescriptor* file = pool->FindFileContainingSymbol(req.file_containing_symbol());
      if (file == nullptr) {
        SetError(resp, grpc::StatusCode::NOT_FOUND,
                 "symbol not found: " + req.file_containing_symbol());
      } else {
        SetFileWithDependencies(file, resp);
      }
      return true;
    }
    case Request::kFileContainingExtension: {
      const auto& ext = req.file_containing_extension();
      const pb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
      if (type == nullptr) {
        SetError(resp, grpc::StatusCode::NOT_FOUND, "type not found: " + ext.containing_type());
        return true;
      }
      const pb::FieldDescriptor* field = pool->FindExtensionByNumber(type, ext.extension_number());
      if (field == nullptr) {
        SetError(resp, grpc::StatusCode::NOT_FOUND,
                 "extension " + std::to_string(ext.extension_number()) + " of " +
                     ext.containing_type() + " not found");
      } else {
        SetFileWithDependencies(field->file(), resp);
      }
      return true;
    }
    case Request::kAllExtensionNumbersOfType: {
      const pb::Descriptor* type = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
      if (type == nullptr) {
        SetError(resp, grpc::StatusCode::NOT_FOUND,
                 "type not found: " + req.all_extension_numbers_of_type());
        return true;
      }
      std::vector<const pb::FieldDescriptor*> extensions;
      pool->FindAllExtensions(type, &extensions);
      std::vector<int32_t> numbers;
      numbers.reserve(extensions.size());
      for (const pb::FieldDescriptor* f : extensions) numbers.push_back(f->number());
      std::sort(numbers.begin(), numbers.end());
      auto* out = resp->mutable_all_extension_numbers_response();
      out->set_base_type_name(type->full_name());
      for (int32_t n : numbers) out->add_extension_number(n);
      return true;
    }
    case Request::kListServices: {
      std::vector<std::string> names = services;
      std::sort(names.begin(), names.end());
      auto* out = resp->mutable_list_services_response();
      for (std::string& name : names) out->add_service()->set_name(std::move(name));
      return true;
    }
    case Request::MESSAGE_REQUEST_NOT_SET:
      break;
  }
  return false;
}

// One ServerReflectionInfo stream: read a request, write its answer, read
// the next. Exactly one operation is in flight at any time, so Finish is
// reached once, from whichever operation fails first.
template <class V>
class InfoReactor final
    : public grpc::ServerBidiReactor<typename V::Request, typename V::Response> {
 public:
  explicit InfoReactor(const std::vector<std::string>* services) : services_(services) {
    this->StartRead(&req_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {  // the client closed its side, or the call is gone
      this->Finish(grpc::Status::OK);
      return;
    }
    resp_.Clear();
    if (!Answer<V>(req_, *services_, &resp_)) {
      this->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, kNoMessageRequest));
      return;
    }
    this->StartWrite(&resp_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {  // the call was cancelled; nobody sees this status
      this->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "reflection response not sent"));
      return;
    }
    this->StartRead(&req_);
  }

  void OnDone() override { delete this; }

 private:
  const std::vector<std::string>* services_;
  typename V::Request req_;
  typename V::Response resp_;
};

template <class V>
class ReflectionService final : public V::Service::CallbackService {
 public:
  explicit ReflectionService(const std::vector<std::string>* services) : services_(services) {}

  grpc::ServerBidiReactor<typename V::Request, typename V::Response>* ServerReflectionInfo(
      grpc::CallbackServerContext* /*ctx*/) override {
    return new InfoReactor<V>(services_);
  }

 private:
  // The server's own list of the services registered on it.
  const std::vector<std::string>* services_;
};

// Registers both services on the server being built. Going through a
// plugin gives access to the server's list of registered services, which is
// complete before the server starts and so before the first request.
class ReflectionPlugin final : public grpc::ServerBuilderPlugin {
 public:
  std::string name() override { return "natsbridge_reflection"; }

  void InitServer(grpc::ServerInitializer* si) override {
    const std::vector<std::string>* services = si->GetServiceList();
    // The initializer keeps both services alive as long as the server.
    if (!si->RegisterService(std::make_shared<ReflectionService<V1>>(services)) ||
        !si->RegisterService(std::make_shared<ReflectionService<V1Alpha>>(services))) {
      common::LogLine("gRPC reflection could not be registered");
    }
  }
  void Finish(grpc::ServerInitializer* /*si*/) override {}
  void ChangeArguments(const std::string& /*name*/, void* /*value*/) override {}
};

class ReflectionOption final : public grpc::ServerBuilderOption {
 public:
  void UpdateArguments(grpc::ChannelArguments* /*args*/) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ReflectionPlugin>());
  }
};

}  // namespace

void RegisterReflection(grpc::ServerBuilder& builder) {
  builder.SetOption(std::make_unique<ReflectionOption>());
}

}  // namespace api
