#pragma once
// The simulator is one event loop plus one module per service. Each service contributes its
// command-line options; an option queues a factory, and main builds and starts the modules
// once the whole command line (with the common settings such as --bind) is known.

#include "tools/devsim/datapath.h"
#include "tools/devsim/discwire.h"
#include "tools/devsim/eventloop.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

// Settings every module may use.
struct Common {
    std::string bindAddress = "127.0.0.1";
    int retryMs = 500;  // pause before an outgoing connection is tried again
};

// One running service. start() and stop() are called on the loop's thread.
class Module {
public:
    virtual ~Module() = default;
    // Opens what the service needs and registers it with the loop; appends one line per
    // endpoint to `ready` (the ready file and stdout), telling the ports chosen for port 0.
    // Throws on failure.
    virtual void start(EventLoop& loop, std::vector<std::string>& ready) = 0;
    // Closes everything, removes what it created and logs its totals. Must not throw.
    virtual void stop() = 0;
};

using ModuleFactory = std::function<std::unique_ptr<Module>(const Common&)>;

// What the command line asks for.
struct Setup {
    Common common;
    std::string readyFile;
    std::string recordFile;  // empty: record lines go to stderr
    CommandReply cmdReply;   // for the --cmd-port options that follow
    std::string telnetPassword = "qupel";  // for the --telnet options that follow
    std::vector<ModuleFactory> modules;  // in command-line order
    std::vector<DiscDevice> discDevices;  // for the --discovery options that follow
};

struct Option {
    std::string name;     // "--echo"
    std::string argName;  // "[ADDR:]PORT"; empty for a switch
    std::string help;
    // Checks the value (throws std::invalid_argument) and records it in `setup`.
    std::function<void(const std::string& value, Setup& setup)> apply;
};

// The options of each service, one function per module.
std::vector<Option> DataPortOptions();
std::vector<Option> ConnectOutOptions();
std::vector<Option> UdpPortOptions();
std::vector<Option> UdpSyncOptions();
std::vector<Option> DiscoveryOptions();

}  // namespace devsim
