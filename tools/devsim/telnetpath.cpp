// A device's Telnet console. The device offers to echo and to suppress go-ahead and asks for
// the terminal type; "a" starts the log-in, the password follows up to LF; logged in, each
// line is a command and "x" at the start of a line logs out. Commands: "r" (restart), "v"
// (connection check), and "gbk", "big5", "utf16" (a sample text in that encoding). What is
// typed while logged in is echoed. Record lines (PORT is the listening port; the password is
// never recorded):
//   telnet-connect PORT            a client connected
//   telnet-ttype PORT NAME         the client's terminal type
//   telnet-login PORT ok|refused   a log-in
//   telnet-cmd PORT LINE           a command line (EscapedLine)
//   telnet-logout PORT             "x"
//   telnet-close PORT WHY          the connection ended

#include "tools/devsim/connpath.h"
#include "tools/devsim/record.h"

#include <libtelnet.h>
#include <unistd.h>

namespace devsim {

namespace {

constexpr size_t kMaxLine = 256;     // a longer password or command line is refused
constexpr size_t kReadSize = 64;     // bytes of one read...
constexpr size_t kRoomNeeded = 8192; // ...and the room for whatever they may cause to be sent

// The sample texts, "简体中文测试", "繁體中文測試" and "Unicode 中文" in their encodings.
const std::string kGbkText = "\xbc\xf2\xcc\xe5\xd6\xd0\xce\xc4\xb2\xe2\xca\xd4";
const std::string kBig5Text = "\xc1\x63\xc5\xe9\xa4\xa4\xa4\xe5\xb4\xfa\xb8\xd5";
const std::string kUtf16Text("U\0n\0i\0c\0o\0d\0e\0 \0\x2d\x4e\x87\x65", 20);

const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_TTYPE, TELNET_WONT, TELNET_DO},
    {-1, 0, 0},
};

class TelnetPath : public ConnPath {
public:
    TelnetPath(EventLoop& loop, std::string name, std::string port, std::string password)
        : ConnPath(loop, std::move(name)), port_(std::move(port)), password_(std::move(password)) {}

    void attach(Fd socket, const std::string& peer, std::function<void()> onClosed) override {
        const int key = socket.get();
        Record("telnet-connect " + port_);
        ConnPath::attach(std::move(socket), peer, std::move(onClosed));
        auto it = conns_.find(key);
        if (it == conns_.end()) return;
        auto s = std::make_unique<State>();
        s->path = this;
        s->conn = it->second.get();
        s->t = telnet_init(kOptions, &TelnetPath::OnEvent, 0, s.get());
        State& st = *s;
        states_[key] = std::move(s);
        telnet_negotiate(st.t, TELNET_WILL, TELNET_TELOPT_ECHO);
        telnet_negotiate(st.t, TELNET_WILL, TELNET_TELOPT_SGA);
        telnet_negotiate(st.t, TELNET_DO, TELNET_TELOPT_TTYPE);
        Say(st, "devsim Telnet console (press a to log in)\r\n");
        if (flush(*it->second)) changed();
    }

private:
    enum class Step { Idle, Password, Command };
    struct State {
        TelnetPath* path = nullptr;
        Conn* conn = nullptr;
        telnet_t* t = nullptr;
        Step step = Step::Idle;
        std::string line;
        ~State() {
            if (t) telnet_free(t);
        }
    };

    static void OnEvent(telnet_t*, telnet_event_t* ev, void* user) {
        State& s = *static_cast<State*>(user);
        switch (ev->type) {
        case TELNET_EV_SEND:
            s.conn->pending.append(ev->data.buffer, ev->data.size);
            break;
        case TELNET_EV_DATA:
            for (size_t i = 0; i < ev->data.size; ++i) s.path->Typed(s, ev->data.buffer[i]);
            break;
        case TELNET_EV_WILL:
            if (ev->neg.telopt == TELNET_TELOPT_TTYPE) telnet_ttype_send(s.t);
            break;
        case TELNET_EV_TTYPE:
            if (ev->ttype.cmd == TELNET_TTYPE_IS) Record("telnet-ttype " + s.path->port_ + " " + EscapedLine(ev->ttype.name));
            break;
        default:
            break;
        }
    }

    static void Say(State& s, const std::string& text) { telnet_send(s.t, text.data(), text.size()); }

    void Typed(State& s, char c) {
        switch (s.step) {
        case Step::Idle:
            if (c == 'a') {
                s.step = Step::Password;
                s.line.clear();
                Say(s, "\r\nPassword: ");
            }
            return;
        case Step::Password:
            if (c == '\r' || c == '\0') return;
            if (c != '\n') {
                if (s.line.size() <= kMaxLine) s.line += c;
                return;
            }
            if (s.line == password_) {
                Record("telnet-login " + port_ + " ok");
                s.step = Step::Command;
                Say(s, "\r\nlogged in\r\n> ");
            } else {
                Record("telnet-login " + port_ + " refused");
                s.step = Step::Idle;
                Say(s, "\r\nwrong password\r\n");
            }
            s.line.clear();
            return;
        case Step::Command:
            if (c == '\r' || c == '\0') return;
            if (c == 'x' && s.line.empty()) {
                Record("telnet-logout " + port_);
                s.step = Step::Idle;
                Say(s, "x\r\nbye\r\n");
                return;
            }
            if (c != '\n') {
                Say(s, std::string(1, c));
                if (s.line.size() <= kMaxLine) s.line += c;
                return;
            }
            Say(s, "\r\n");
            Command(s, std::exchange(s.line, {}));
            Say(s, "> ");
            return;
        }
    }

    void Command(State& s, const std::string& line) {
        if (line.empty()) return;
        if (line.size() > kMaxLine) {
            Say(s, "line too long\r\n");
            return;
        }
        Record("telnet-cmd " + port_ + " " + EscapedLine(line));
        if (line == "r") Say(s, "restarting\r\n");
        else if (line == "v") Say(s, "status ok: " + std::to_string(conns_.size()) + " Telnet client(s) connected\r\n");
        else if (line == "gbk") Say(s, kGbkText + "\r\n");
        else if (line == "big5") Say(s, kBig5Text + "\r\n");
        else if (line == "utf16") Say(s, kUtf16Text + std::string("\r\0\n\0", 4));
        else Say(s, "unknown command\r\n");
    }

    bool mayRead(const Conn& c) const override { return c.pending.space() >= kRoomNeeded; }

    bool readClient(Conn& c) override {
        char buf[kReadSize];
        const ssize_t n = ::read(c.fd.get(), buf, sizeof buf);
        if (!afterRead(c, n)) return false;
        if (n > 0) telnet_recv(states_.at(c.fd.get())->t, buf, static_cast<size_t>(n));
        return flush(c);
    }

    void closing(Conn& c, const std::string& why) override {
        if (states_.erase(c.fd.get()) == 0) return;
        Record("telnet-close " + port_ + " " + why);
    }

    std::string port_;
    std::string password_;
    std::map<int, std::unique_ptr<State>> states_;  // by descriptor, as the connections
};

}  // namespace

std::unique_ptr<DataPath> MakeTelnetPath(EventLoop& loop, const std::string& name, const std::string& port,
                                         const std::string& password) {
    return std::make_unique<TelnetPath>(loop, name, port, password);
}

}  // namespace devsim
