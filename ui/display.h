#pragma once
// Whether this process can show a window at all: without a display Qt would end the process
// as soon as the application object is made.

namespace zelk {

bool HaveDisplay();

}  // namespace zelk
