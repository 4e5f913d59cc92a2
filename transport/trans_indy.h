#pragma once
// Client mode over the blocking client layer: the default (GlobalSet TCPIPIntf other than 1).

#include "transport/clienttrans.h"

namespace zelk {

class TMasterTransClass_Indy : public TClientTransClass {
public:
    explicit TMasterTransClass_Indy(QObject* parent = nullptr);
};

}  // namespace zelk
