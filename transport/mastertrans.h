#pragma once
// Client mode: the program is the TCP client of a serial server that listens.
// Two implementations share TBaseMasterTransClass: raw non-blocking sockets (TCPIPIntf 1)
// and the blocking client layer (every other value, the default).

#include "transport/basetrans.h"

namespace zelk {

class TBaseMasterTransClass : public TBaseMainTransClass {
    Q_OBJECT
public:
    explicit TBaseMasterTransClass(QObject* parent = nullptr) : TBaseMainTransClass(parent) {}

    // Reports of the workers, on the main thread, with Sender = this transfer object.
    TTCPIPEvent OnTCPIPEvent;
    TSerialEvent OnSerialEvent;

    void DispatchTCPIPEvent(void* sender, TTCPIPEventType type, const TEventData& data, bool& terminate) override;
    void DispatchSerialEvent(void* sender, TSerialEventType type, const TEventData& data, bool& terminate) override;
};

// The client-mode transfer object chosen by GlobalSet TCPIPIntf (1 = raw sockets).
TBaseMasterTransClass* CreateClientTrans(int tcpipIntf, QObject* parent = nullptr);

}  // namespace zelk
