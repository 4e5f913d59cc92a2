#pragma once
// Mappings for the ports of a device found by discovery: its lines (the value part of a
// mapping line, optionally with "NAME=" before it) checked and added to the current manager.

#include "mapping/basebuildintf_lv.h"

#include <QStringList>

namespace zelk {

// One discovered line by the mapping-list rules of GRunMode; no name gives an empty
// SerialName. A client-mode address must be a unicast host address. The note and the
// master-port mark of a same-named row in the file are not taken.
bool ParseDiscoveredLine(TBaseBuildIntf_LV& manager, const QString& line, TVSPInfo& info);

// Names the mapping (first free COMn when it has none), refuses a name or end point that is
// taken (with the user's message), adds it. True when added.
bool AddVSPFromInfo(TBaseBuildIntf_LV& manager, TVSPInfo& info);

// Every line parsed and added, then the list saved; the number added.
int AddDiscoveredLines(TBaseBuildIntf_LV& manager, const QStringList& lines);

}  // namespace zelk
