#pragma once
// The device's "physical" serial side: a pseudo-terminal in raw mode (9600 8N1) whose slave a
// test opens through a symlink. We hold the slave open ourselves, so the master never reports
// hang-up while no application has the port open; bytes written meanwhile wait in the slave's
// queue for the next reader.

#include "tools/devsim/sys.h"

#include <string>

namespace devsim {

class PtyDevice {
public:
    // Creates the pair and the link (under a temporary name, then renamed into place). An
    // existing link at `linkPath` is replaced; any other file there is left alone and refused.
    // Throws std::system_error / std::runtime_error and leaves nothing behind on failure.
    explicit PtyDevice(const std::string& linkPath);
    // Removes the link if it still points at our slave.
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    int master() const { return master_.get(); }  // non-blocking
    const std::string& slavePath() const { return slavePath_; }
    const std::string& linkPath() const { return linkPath_; }

private:
    Fd master_;
    Fd slave_;
    std::string slavePath_;
    std::string linkPath_;
    bool linked_ = false;
};

}  // namespace devsim
