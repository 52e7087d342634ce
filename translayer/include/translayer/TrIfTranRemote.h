// The receiver side of a channel: a pipe engine, a service command processor
// or a server channel slot. Both operations are called on the caller's thread
// (for an engine's receiver: the engine's loop thread) and must not block on
// the engine that calls them.
#pragma once

#include <memory>

#include "translayer/Payload.h"

namespace translayer {

class TrIfTranRemote {
 public:
  // Takes one chunk of the peer's message; false asks the caller to end the channel.
  virtual bool deliver(std::shared_ptr<TrIfTranPayload> chunk) = 0;
  // The channel is to be closed or has ended. `wait` asks the callee to return
  // only once its own side has ended.
  virtual void close(bool wait) = 0;
  // Asked by a producer before it delivers: false while this side already
  // holds as much as it may for a peer that does not read. Must not block.
  virtual bool hasRoom() { return true; }
  // An engine calls this on its receiver, on the loop thread, once its own
  // hasRoom() has turned true again after it answered false.
  virtual void roomAgain() {}
  // As deliver, but the wake-up of the callee's thread that the chunk calls
  // for waits for wakeHeld(), so that a caller holding a lock the woken
  // thread may want lets go of it first. Every held delivery must be followed
  // by wakeHeld(). The default delivers at once.
  virtual bool deliverHeld(std::shared_ptr<TrIfTranPayload> chunk) {
    return deliver(std::move(chunk));
  }
  virtual void wakeHeld() {}

 protected:
  ~TrIfTranRemote() = default;
};

}  // namespace translayer
