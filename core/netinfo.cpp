/*
 * Walks the system's interface list and turns IPv4 addresses into text, holding loopback ones back
 * in a second list until the others are in.
 */
#include "core/netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace zelk {

bool GetLocalIPList(QStringList* list) {
    if (!list) return false;
    list->clear();
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return false;
    QStringList loopback;
    for (ifaddrs* a = all; a; a = a->ifa_next) {
        // An interface may have no address at all, so the null test must come before the family is
        // read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
        QStringList& target = (a->ifa_flags & IFF_LOOPBACK) ? loopback : *list;
        const QString addr = QString::fromLatin1(text);
        if (!target.contains(addr)) target << addr;
    }
    // The addresses are already copied into strings, so the system's list can go.
    freeifaddrs(all);
    for (const QString& a : loopback)
        if (!list->contains(a)) *list << a;
    return true;
}

bool GetFirstLocalIP(QString& text) {
    QStringList list;
    if (!GetLocalIPList(&list) || list.isEmpty()) return false;
    text = list.first();
    return true;
}

}  // namespace zelk
