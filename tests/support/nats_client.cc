/*
 * Wraps a natslayer connection for tests. Each Sub is a message sink that copies incoming messages
 * into its own queue under its own mutex and wakes waiters; Next pops them in arrival order or
 * gives up after a timeout. The client owns every Sub it hands out, so those pointers stay valid
 * until the client is destroyed. Request combines SubscribeSync, Publish and Sub::Next, using a
 * fresh inbox for each call.
 */
#include "support/nats_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace testsupport {

NatsClient::NatsClient(const std::string& url) {
  std::string err;
  nc_ = natslayer::Connection::Connect(url, {}, &err);
  if (!nc_) {
    ADD_FAILURE() << "test client connect to " << url << ": " << err;
    std::abort();
  }
}

NatsClient::~NatsClient() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The subscriptions are destroyed before the connection they were created on; the Sub objects
    // themselves remain in subs_.
    for (auto& s : subs_) s->sub_.reset();
  }
  nc_.reset();
}

void NatsClient::Sub::OnMessage(const natslayer::MsgView& m) {
  // Copies every field into owned strings so the queued message does not depend on the view.
  ClientMsg msg{std::string(m.subject), std::string(m.reply), m.hasHeader, std::string(m.header),
                std::string(m.data)};
  std::lock_guard<std::mutex> lock(mu_);
  msgs_.push_back(std::move(msg));
  cv_.notify_all();
}

std::optional<ClientMsg> NatsClient::Sub::Next(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate form ignores spurious wakeups, so nullopt comes back only when the queue is
  // still empty at the timeout.
  if (!cv_.wait_for(lock, timeout, [this] { return !msgs_.empty(); })) return std::nullopt;
  ClientMsg m = std::move(msgs_.front());
  msgs_.pop_front();
  return m;
}

NatsClient::Sub* NatsClient::SubscribeSync(const std::string& subject) {
  auto sub = std::make_unique<Sub>();
  natslayer::Status st = natslayer::Subscription::Create(*nc_, subject, "", sub.get(), &sub->sub_);
  EXPECT_TRUE(st.ok()) << st.text();
  // The flush makes the server hold the subscription before the caller goes on to publish.
  Flush();
  std::lock_guard<std::mutex> lock(mu_);
  subs_.push_back(std::move(sub));
  return subs_.back().get();
}

std::optional<ClientMsg> NatsClient::Next(Sub* sub, std::chrono::milliseconds timeout) {
  return sub->Next(timeout);
}

void NatsClient::Publish(const std::string& subject, const std::string& data,
                         const std::string& reply,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  natslayer::Header header;
  for (const auto& [k, v] : headers) header.emplace_back(k, v);
  // An empty header list passes null, so no header block is sent.
  natslayer::Status st =
      nc_->Publish(subject, reply, headers.empty() ? nullptr : &header, data);
  EXPECT_TRUE(st.ok()) << st.text();
}

void NatsClient::Flush() {
  natslayer::Status st = nc_->FlushSync(std::chrono::seconds(10));
  EXPECT_TRUE(st.ok()) << st.text();
}

std::optional<ClientMsg> NatsClient::Request(const std::string& subject, const std::string& data,
                                             std::chrono::milliseconds timeout) {
  std::string inbox;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The counter is bumped under mu_, so concurrent requests get distinct inboxes, such as
    // _TEST_INBOX.1 and then _TEST_INBOX.2.
    inbox = "_TEST_INBOX." + std::to_string(++nextInbox_);
  }
  Sub* sub = SubscribeSync(inbox);
  Publish(subject, data, inbox);
  auto m = sub->Next(timeout);
  // Unsubscribes whether or not an answer came; the Sub still stays in subs_ until the client is
  // destroyed.
  sub->sub_->Unsubscribe();
  return m;
}

}  // namespace testsupport
