// The service's whole configuration: environment variables. NATS_URL,
// GRPC_ADDR and MAX_OPEN_CALLS have defaults; METRICS_ADDR, SHUTDOWN_GRACE
// and JETSTREAM_DEFAULT are optional, and unset they change nothing.
#pragma once

#include <cstdint>
#include <string>

#include "proto/nats.pb.h"

namespace host {

inline constexpr const char* kDefaultGrpcAddr = "localhost:50052";
// Open Subscribe streams and waiting JetStreamPublish calls at once: about
// 2 GiB at some 21 KiB each, most of it gRPC's own per-stream state.
inline constexpr uint64_t kDefaultMaxOpenCalls = 100'000;

// Value of `name`, or `fallback` when it is unset or empty. Used unchanged.
std::string EnvOr(const char* name, const char* fallback);

// Reads a SHUTDOWN_GRACE value: a duration as common::ParseDuration reads
// it ("25s", "1m30s", "500ms", or plain seconds), not negative. Returns ""
// and stores the nanoseconds in `*nanos`, or the reason.
std::string ParseShutdownGrace(const std::string& value, int64_t* nanos);

// Reads a MAX_OPEN_CALLS value: a decimal count, 0 for no bound. Returns ""
// and stores it in `*max`, or the reason.
std::string ParseMaxOpenCalls(const std::string& value, uint64_t* max);

// Reads a JETSTREAM_DEFAULT value: GetJetStream's options as a JSON object
// in protobuf's JSON form ({} for the defaults, {"domain":"hub",
// "timeout":5}). Returns "" and stores them in `*opts`, or the reason.
std::string ParseJetStreamDefault(const std::string& value, nats::JetStreamOptions* opts);

}  // namespace host
