// Request/response over the control connection: a proxy or visitor sends a
// request through the session's send queue and waits for the one response
// the control session hands over by (response type name, lane key), e.g. a
// NatHoleResp with the request's transaction id.
#pragma once

#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/error.hpp"
#include "msg/dispatcher.hpp"
#include "msg/msg.hpp"

namespace orb::msg {

class MessageTransporter {
 public:
  virtual ~MessageTransporter() = default;

  // DispatchWithType with the type name of `m`.
  virtual asio::awaitable<bool> Dispatch(Message m, std::string laneKey) = 0;
  // Hands `m` to the Do call waiting under (msgType, laneKey), waiting while
  // that lane holds an unread response. False when there is no such lane or
  // it went away meanwhile.
  virtual asio::awaitable<bool> DispatchWithType(Message m, std::string msgType, std::string laneKey) = 0;
  // Sends `req` and waits for the response of type `respType` on lane
  // `laneKey`, or for `ctx` to end (its error is returned and the lane is
  // removed, so a late response is dropped).
  virtual asio::awaitable<Result<Message>> Do(Context ctx, Message req, std::string laneKey,
                                              std::string respType) = 0;
  // Queues `m` on the control connection, waiting while the queue is full;
  // fails at once with errs::eof() when the connection has ended.
  virtual asio::awaitable<Error> Send(Message m) = 0;
};

using MessageTransporterPtr = std::shared_ptr<MessageTransporter>;

MessageTransporterPtr NewMessageTransporter(SendQueuePtr sendCh);

}  // namespace orb::msg
