#pragma once

#include "platform/foundation/Error.h"
#include "platform/icmp/EchoSummary.h"

namespace quenlet {

class EchoPinger;

// What an echo pinger reports. Every event is optional: the defaults ignore it. Events arrive on the
// pinger's own strand, one at a time per pinger, never on the caller's queue.
class EchoPingerDelegate {
public:
    virtual ~EchoPingerDelegate() = default;

    // An echo reply that matched an outstanding request of this pinger.
    virtual void didReceiveReply(EchoPinger&, const EchoSummary&) {}
    // An echo reply that carries this pinger's identifier but matches no outstanding request (late,
    // duplicated, from another address, or damaged).
    virtual void didReceiveUnexpectedReply(EchoPinger&, const EchoSummary&) {}
    virtual void didSendPing(EchoPinger&, const EchoSummary&) {}
    virtual void didTimeout(EchoPinger&, const EchoSummary&) {}
    // The socket failed while pinging; pinging goes on until stopped.
    virtual void didFail(EchoPinger&, const Error&) {}
    virtual void didFailToSendPing(EchoPinger&, const EchoSummary&, const Error&) {}
};

}  // namespace quenlet
