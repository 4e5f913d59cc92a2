#pragma once
// The settings each client implementation honours (see TClientSettings).

#include "transport/clienttrans.h"

namespace zelk {

// Raw sockets: keep-connection 2 keeps the connection always, every other value while the
// port is open; tryCntWhenCreate, RetryCntLev and the master-COM mark apply.
struct TRawClientPolicy final : TClientPolicy {
    TClientSettings Read(const TVSPInfo& info) const override;
};

// Blocking client: keep-connection 3 always, 1 on demand (when the application sends), every
// other value while the port is open.
struct TBlockingClientPolicy final : TClientPolicy {
    TClientSettings Read(const TVSPInfo& info) const override;
};

}  // namespace zelk
