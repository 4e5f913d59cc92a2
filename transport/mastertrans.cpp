/*
 * Passes worker events to the handlers set on the client-mode transfer object, with that object as
 * the sender, and picks which implementation to create.
 */
#include "transport/mastertrans.h"

#include "transport/trans_indy.h"
#include "transport/trans_raw.h"

namespace zelk {

void TBaseMasterTransClass::DispatchTCPIPEvent(void*, TTCPIPEventType type, const TEventData& data, bool& terminate) {
    // With no handler set, `terminate` keeps the caller's value.
    if (OnTCPIPEvent) OnTCPIPEvent(this, type, data, terminate);
}

void TBaseMasterTransClass::DispatchSerialEvent(void*, TSerialEventType type, const TEventData& data, bool& terminate) {
    if (OnSerialEvent) OnSerialEvent(this, type, data, terminate);
}

TBaseMasterTransClass* CreateClientTrans(int tcpipIntf, QObject* parent) {
    if (tcpipIntf == 1) return new TMasterTransClass(parent);
    return new TMasterTransClass_Indy(parent);
}

}  // namespace zelk
