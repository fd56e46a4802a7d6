#pragma once

#include "LogBudget.h"

namespace wireguard {

// Lines each datagram or packet may cause: anyone on the link can send them (an ICMP error, an empty datagram), so
// they have a kind of their own in the tunnel owner's budget and leave the tunnel's other lines theirs. They are
// written under the tunnel's logger, so that the line a take() paid for is the one the sink sees next.
inline const LogBudget::Kind datagramLines{
    "datagram lines", "Wireguard_Windows", 32, "",
    "{} more lines about single datagrams and packets were not logged one by one"};

} // namespace wireguard
