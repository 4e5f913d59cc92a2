// End to end on a desktop: the real dorvek with its window on a private X server (Xvfb), devsim
// behind its ports. The window shows up with the mappings and they relay; the hot key brings a
// window hidden in the background back; a stop signal releases every port.

#include "tests/e2e/peers.h"
#include "tests/e2e/serialpeer.h"
#include "testing/testsupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <cstdlib>
#include <sstream>
#include <unistd.h>

namespace {

using namespace zelk::peers;
using zelk::e2e::kDevsim;
using zelk::e2e::kDorvek;

// Runs `argv` to its end with the test's environment; its stdout, trimmed ("" on failure).
std::string Capture(const std::vector<std::string>& argv, const std::string& scratch, int ms = 10000) {
    const std::string out = scratch + "/capture.txt";
    ::unlink(out.c_str());
    Child c;
    if (!c.Start(argv, out, true)) return {};
    const auto status = c.WaitExit(ms);
    if (!ExitedCleanly(status)) return {};
    std::string text = ReadText(out);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Runs `argv` to its end; true when it exited with 0.
bool RunTool(const std::vector<std::string>& argv, int ms = 10000) {
    Child c;
    return c.Start(argv, {}, true) && ExitedCleanly(c.WaitExit(ms));
}

// Writes `data` into the port `link` (an echoing device behind it) and gives back what came
// back within 10 s; "" when the port cannot be opened.
std::string EchoedBack(const std::string& link, const std::string& data) {
    const int fd = OpenRaw(link, 115200);
    if (fd < 0) return {};
    std::string got;
    if (::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size())) {
        WaitFor([&] {
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            return got.size() >= data.size();
        }, 10000);
    }
    ::close(fd);
    return got;
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        // A display of our own: Xvfb picks a free number and prints it on a line of its own
        // (its complaints about numbers in use land in the same file).
        ASSERT_TRUE(xvfb_.Start({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                dir_.path() + "/xvfb.txt", true));
        auto number = [&] {
            std::istringstream in(ReadText(dir_.path() + "/xvfb.txt"));
            for (std::string line; std::getline(in, line);)
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos && !in.eof()) return line;
            return std::string();
        };
        ASSERT_TRUE(WaitFor([&] { return !number().empty(); }, 15000)) << "Xvfb did not start";
        display_ = ":" + number();
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::unsetenv("QT_QPA_PLATFORM");  // CTest sets offscreen for the widget tests
        ::unsetenv("WAYLAND_DISPLAY");
    }
    void TearDown() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        xvfb_.Signal(SIGTERM);
        xvfb_.WaitExit(5000);
    }
    // The id of the visible window whose title holds `title`; empty when none.
    std::string VisibleWindow(const std::string& title) {
        const std::string ids = Capture({"xdotool", "search", "--onlyvisible", "--name", title}, dir_.path(), 5000);
        return ids.substr(ids.find_last_of('\n') + 1);  // the newest
    }

    ScratchDir dir_{"zelk-desktop"};
    Child xvfb_;
    std::string display_;
};

TEST_F(Desktop, TheWindowListsTheMappingsWhileTheyRelay) {
    DevSim devsim(kDevsim);
    ASSERT_TRUE(devsim.Start({"--echo", "0", "--echo", "0"}));
    DorvekHome home(kDorvek, dir_.path() + "/home");
    home.SetWindowed(true);
    home.Set("Global_Language", "English.ini");
    home.Set("Start_FormMode", "1");
    home.Add({"COM1", devsim.Port(0)});
    home.Add({"COM2", devsim.Port(1)});
    home.Add({"COM3", FreeLoopbackPort()});  // no device there: the row says so
    ASSERT_TRUE(home.Start()) << home.Log();

    std::string id;
    ASSERT_TRUE(WaitFor([&] { return !(id = VisibleWindow("dorvek - client mode")).empty(); }, 15000)) << home.Log();
    for (const char* name : {"COM1", "COM2"}) {
        SCOPED_TRACE(name);
        const std::string data = Pattern(3, 0, 4096);
        EXPECT_EQ(EchoedBack(home.Link(name), data), data);
    }
    // What the user sees: the window drawn with its rows (text in many shades, not a blank
    // frame) at a sensible size.
    const std::string png = dir_.path() + "/main.png";
    ASSERT_TRUE(RunTool({"import", "-window", id, png}));
    const std::string colours = Capture({"convert", png, "-format", "%k %w %h", "info:"}, dir_.path());
    int unique = 0, width = 0, height = 0;
    ASSERT_EQ(std::sscanf(colours.c_str(), "%d %d %d", &unique, &width, &height), 3) << colours;
    EXPECT_GT(unique, 64) << "the window looks empty";
    // Not sized by the user yet: as wide as its columns (about 1170 pixels), as far as the
    // 1280-pixel screen allows, so the rate and note columns are in view.
    EXPECT_GE(width, 1100);
    EXPECT_LE(width, 1280);
    EXPECT_GE(height, 150);

    // A stop signal ends the run even while a program holds a port open (the window's close
    // would be refused; a stop is not).
    const int held = OpenRaw(home.Link("COM2"), 9600);
    ASSERT_GE(held, 0);
    const auto status = home.Stop();
    ::close(held);
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeStatus(status) << "\n" << home.Log();
    EXPECT_FALSE(home.AnyLinkExists());
    // The stop kept the window's size for the next start.
    const std::string ini = ReadText(home.home() + "/ZELK.INI");
    EXPECT_NE(ini.find("Size=" + std::to_string(width) + "x"), std::string::npos) << ini;
}

// A mapping added by keyboard through the mapping dialog relays at once and is in ZELK.INI
// after the program ends.
TEST_F(Desktop, AMappingAddedThroughTheDialogRelaysAndIsSaved) {
    DevSim devsim(kDevsim);
    ASSERT_TRUE(devsim.Start({"--echo", "0"}));
    DorvekHome home(kDorvek, dir_.path() + "/home");
    home.SetWindowed(true);
    home.Set("Global_Language", "English.ini");
    home.Set("Start_FormMode", "1");
    ASSERT_TRUE(home.Start()) << home.Log();
    std::string id;
    ASSERT_TRUE(WaitFor([&] { return !(id = VisibleWindow("dorvek - client mode")).empty(); }, 15000)) << home.Log();
    RunTool({"xdotool", "windowfocus", "--sync", id});
    ASSERT_TRUE(RunTool({"xdotool", "key", "--delay", "200", "alt+p", "n"}));
    std::string dialog;
    ASSERT_TRUE(WaitFor([&] { return !(dialog = VisibleWindow("Port mapping")).empty(); }, 10000)) << home.Log();
    RunTool({"xdotool", "windowfocus", "--sync", dialog});
    const std::string port = std::to_string(devsim.Port(0));
    ASSERT_TRUE(RunTool({"xdotool", "key", "--delay", "100", "alt+a", "ctrl+a"}));
    ASSERT_TRUE(RunTool({"xdotool", "type", "127.0.0.1"}));
    ASSERT_TRUE(RunTool({"xdotool", "key", "--delay", "100", "alt+o", "ctrl+a"}));
    ASSERT_TRUE(RunTool({"xdotool", "type", port}));
    ASSERT_TRUE(RunTool({"xdotool", "key", "Return"}));

    // The first free name the dialog proposed.
    ASSERT_TRUE(WaitFor([&] { return ::access(home.Link("ttyV0").c_str(), F_OK) == 0; }, 10000)) << home.Log();
    const std::string data = Pattern(5, 0, 1024);
    EXPECT_EQ(EchoedBack(home.Link("ttyV0"), data), data);
    const auto status = home.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeStatus(status) << "\n" << home.Log();
    EXPECT_NE(ReadText(home.home() + "/ZELK.INI").find("ttyV0=127.0.0.1:" + port + ";Active;Client"), std::string::npos)
        << ReadText(home.home() + "/ZELK.INI");
}

// Ctrl+Alt+F11 is the X server's switch to console 11 in the usual keymap: the server takes
// the key before any grab, so a window hidden behind it could never come back. Hiding behind
// it at start is refused with the message, and the program ends without leaving a port.
TEST_F(Desktop, HidingBehindTheHotKeyNeedsAKeyThatReachesTheProgram) {
    DorvekHome home(kDorvek, dir_.path() + "/home");
    home.SetWindowed(true);
    home.Set("Global_Language", "English.ini");
    home.Set("Start_FormMode", "3");  // hidden in the background
    home.Add({"COM1", FreeLoopbackPort()});
    ASSERT_TRUE(home.Start()) << home.Log();
    std::string box;
    ASSERT_TRUE(WaitFor([&] { return !(box = VisibleWindow("Error")).empty(); }, 15000)) << home.Log();
    EXPECT_TRUE(VisibleWindow("dorvek - client mode").empty());
    RunTool({"xdotool", "windowfocus", "--sync", box});
    ASSERT_TRUE(RunTool({"xdotool", "key", "Return"}));
    auto status = home.child().WaitExit(15000);
    ASSERT_TRUE(status.has_value()) << home.Log();
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_FALSE(home.AnyLinkExists());
    // A stop signal while the box is up ends the run just the same.
    ASSERT_TRUE(home.Start()) << home.Log();
    ASSERT_TRUE(WaitFor([&] { return !VisibleWindow("Error").empty(); }, 15000)) << home.Log();
    status = home.Stop();
    ASSERT_TRUE(status.has_value()) << "a box held the stop up\n" << home.Log();
    EXPECT_FALSE(home.AnyLinkExists());

}

// A stop signal while the user is being asked for a new run mode: the question is not answered
// by it, nothing is written, the mappings stay listed.
TEST_F(Desktop, AStopDuringTheRunModeQuestionChangesNothing) {
    DorvekHome home(kDorvek, dir_.path() + "/home");
    home.SetWindowed(true);
    home.Set("Global_Language", "English.ini");
    home.Set("Start_FormMode", "1");
    home.Add({"COM1", FreeLoopbackPort()});
    ASSERT_TRUE(home.Start()) << home.Log();
    std::string id;
    ASSERT_TRUE(WaitFor([&] { return !(id = VisibleWindow("dorvek - client mode")).empty(); }, 15000)) << home.Log();
    RunTool({"xdotool", "windowfocus", "--sync", id});
    ASSERT_TRUE(RunTool({"xdotool", "key", "alt+s"}));
    ::usleep(400 * 1000);
    ASSERT_TRUE(RunTool({"xdotool", "key", "m"}));
    ASSERT_TRUE(WaitFor([&] { return !VisibleWindow("Choose the working mode").empty(); }, 10000)) << home.Log();
    RunTool({"xdotool", "key", "Down"});  // another mode chosen, not confirmed
    const auto status = home.Stop();
    EXPECT_TRUE(ExitedCleanly(status)) << DescribeStatus(status) << "\n" << home.Log();
    const std::string after = ReadText(home.home() + "/ZELK.INI");
    EXPECT_NE(after.find("\nRunMode=Client\n"), std::string::npos) << after;
    EXPECT_NE(after.find("\n[VSP]\nCOM1=127.0.0.1:"), std::string::npos) << after;
    EXPECT_EQ(home.Log().find("run mode was changed"), std::string::npos) << home.Log();
}

// The X server ends under the running program (a session that closes, a remote display that
// drops): the program ends, and no port it made is left behind.
TEST_F(Desktop, ADisplayThatGoesAwayEndsTheRunWithThePortsReleased) {
    DorvekHome home(kDorvek, dir_.path() + "/home");
    home.SetWindowed(true);
    home.Set("Global_Language", "English.ini");
    home.Set("Start_FormMode", "1");
    home.Add({"COM1", FreeLoopbackPort()});
    home.Add({"COM2", FreeLoopbackPort()});
    ASSERT_TRUE(home.Start()) << home.Log();
    ASSERT_TRUE(WaitFor([&] { return !VisibleWindow("dorvek - client mode").empty(); }, 15000)) << home.Log();
    xvfb_.Signal(SIGTERM);
    const auto status = home.child().WaitExit(15000);
    ASSERT_TRUE(status.has_value()) << "still running without a display\n" << home.Log();
    EXPECT_TRUE(WIFEXITED(*status)) << DescribeStatus(status);
    EXPECT_FALSE(home.AnyLinkExists()) << home.Log();
    EXPECT_NE(home.Log().find("releasing the ports"), std::string::npos) << home.Log();
}

}  // namespace
