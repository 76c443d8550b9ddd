/*
 * Routes each response to the request waiting for it, through a two-level registry keyed by
 * response type name and then by lane key, where every entry is a one-slot Channel created by Do.
 * Do registers its lane before sending the request, so even a very fast response finds it, then
 * waits on the lane and removes it again. DispatchWithType looks the lane up under a shared lock
 * and sends into it only after the lock is released. Send writes straight to the session's send
 * queue. The shared_mutex lets lookups run side by side, while Do and unregister take it
 * exclusively.
 */
#include "msg/transporter.hpp"

#include <map>
#include <shared_mutex>

namespace orb::msg {

namespace {

using Lane = Channel<Message>;
using LanePtr = std::shared_ptr<Lane>;

class transporterImpl final : public MessageTransporter {
 public:
  explicit transporterImpl(SendQueuePtr sendCh) : sendCh_(std::move(sendCh)) {}

  asio::awaitable<bool> Dispatch(Message m, std::string laneKey) override {
    std::string type(type_name(m));
    co_return co_await DispatchWithType(std::move(m), std::move(type), std::move(laneKey));
  }

  // The lane's shared_ptr is copied out of the registry, so it stays alive through the send even
  // if Do removes its entry meanwhile.
  asio::awaitable<bool> DispatchWithType(Message m, std::string msgType, std::string laneKey) override {
    LanePtr lane;
    {
      std::shared_lock lk(mu_);
      auto it = registry_.find(msgType);
      if (it == registry_.end()) co_return false;
      auto jt = it->second.find(laneKey);
      if (jt == it->second.end()) co_return false;
      lane = jt->second;
    }
    // A lane removed meanwhile is closed: the send fails instead of waiting.
    Error e = co_await lane->send(Context::background(), std::move(m));
    co_return !e;
  }

  asio::awaitable<Result<Message>> Do(Context ctx, Message req, std::string laneKey, std::string respType) override {
    // With capacity 1, one response can wait unread; a second dispatch to the same lane waits
    // until Do receives the first.
    auto lane = std::make_shared<Lane>(1);
    {
      std::unique_lock lk(mu_);
      // A second Do with the same type and key replaces the earlier entry here.
      registry_[respType][laneKey] = lane;
    }
    Error err = co_await sendCh_->send(ctx, std::move(req));
    // Without a sent request no response can come, so the lane goes at once and later dispatches
    // to it return false.
    if (err) {
      unregister(respType, laneKey, lane);
      co_return err;
    }
    auto resp = co_await lane->receive(ctx);
    // The lane is removed whether the receive succeeded or ctx ended.
    unregister(respType, laneKey, lane);
    co_return resp;
  }

  asio::awaitable<Error> Send(Message m) override { co_return co_await sendCh_->send(Context::background(), std::move(m)); }

 private:
  // Removes the lane only if it is still ours: a later Do on the same key
  // replaced it, and that waiter must keep its registration.
  void unregister(const std::string& type, const std::string& key, const LanePtr& lane) {
    {
      std::unique_lock lk(mu_);
      auto it = registry_.find(type);
      if (it != registry_.end()) {
        auto jt = it->second.find(key);
        if (jt != it->second.end() && jt->second == lane) it->second.erase(jt);
      }
    }
    lane->close();
  }

  SendQueuePtr sendCh_;
  std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, LanePtr>> registry_;
};

}  // namespace

MessageTransporterPtr NewMessageTransporter(SendQueuePtr sendCh) {
  return std::make_shared<transporterImpl>(std::move(sendCh));
}

}  // namespace orb::msg
