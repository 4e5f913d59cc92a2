/*
 * Turns the global settings into the copy that a client mapping's two workers run on. Common
 * fields are filled first, then each policy adds its own. StartMapping calls Read before resuming
 * the workers, so a later change waits for the next start.
 */
#include "transport/clientpolicy.h"

#include "core/globals.h"
#include "core/settings.h"
#include "transport/trans_indy.h"
#include "transport/trans_raw.h"

namespace zelk {

namespace {
// Read on the main thread at each start; the workers keep this copy.
TClientSettings ReadCommon() {
    TClientSettings s;
    // At least 1, since a zero wait would make the NTS spin while an extension library is loaded.
    s.ntsWait = std::max(GlobalInt("NTSWait"), 1);
    s.stnWait = std::max(GlobalInt("STNWait"), 1);
    s.frameGap = std::max(GlobalInt("WaiteReadTmo"), 0);
    s.timeout = GlobalInt("Networktimeout");
    if (s.timeout <= 0) s.timeout = TGlobalSetInfo{}.Networktimeout;
    GlobalBool("DiscntWhenClose");  // read for its write-back only
    s.retryMs = std::max(GGlobalSet.RetryCntinterval, 0);
    s.frameMode = GGlobalSet.STNbufferMode == 1;
    s.closedBufMode = GGlobalSet.WhenVSPCloseBufMode;
    s.keepAlive = GlobalBool("enablekeepalive");
    s.keepAliveTime = GlobalInt("keepalivetime");
    s.keepAliveInterval = GlobalInt("keepaliveinterval");
    return s;
}
}  // namespace

TClientSettings TRawClientPolicy::Read(const TVSPInfo& info) const {
    TClientSettings s = ReadCommon();
    s.keep = GGlobalSet.enKeepConnect == 2 ? TClientSettings::keep_always : TClientSettings::keep_whileopen;
    // Read outside the && below, which would skip the call when BootActive is false.
    const bool tryAtStart = GlobalBool("tryCntWhenCreate");
    s.connectOnStart = info.BootActive && tryAtStart;
    s.holdWhileDisconnected = GlobalInt("RetryCntLev") == 1;
    s.honourMasterCom = true;
    return s;
}

TClientSettings TBlockingClientPolicy::Read(const TVSPInfo& info) const {
    TClientSettings s = ReadCommon();
    // The numbers differ from the raw client's: 2 means always there but while open here, and 3
    // the reverse.
    switch (GGlobalSet.enKeepConnect) {
    case 3: s.keep = TClientSettings::keep_always; break;
    case 1: s.keep = TClientSettings::keep_ondemand; break;
    default: s.keep = TClientSettings::keep_whileopen; break;
    }
    s.connectOnStart = info.BootActive;
    GlobalInt("RetryCntLev");  // read for its write-back; it holds nothing back here
    // Tracking then shows the packet as sent, while NetOutBytes still counts the application's
    // bytes.
    s.trackPacket = true;
    return s;
}

TMasterTransClass::TMasterTransClass(QObject* parent)
    : TClientTransClass(std::make_unique<TRawClientLink>(), std::make_unique<TRawClientPolicy>(), parent) {}

TMasterTransClass_Indy::TMasterTransClass_Indy(QObject* parent)
    : TClientTransClass(std::make_unique<TBlockingClientLink>(), std::make_unique<TBlockingClientPolicy>(), parent) {}

}  // namespace zelk
