#pragma once
// Client mode over raw non-blocking sockets (GlobalSet TCPIPIntf = 1).

#include "transport/clienttrans.h"

namespace zelk {

class TMasterTransClass : public TClientTransClass {
public:
    explicit TMasterTransClass(QObject* parent = nullptr);
    TZELKTCPIPClient* ZELKTCPClient() { return &static_cast<TRawClientLink&>(Link()).Client(); }
};

}  // namespace zelk
