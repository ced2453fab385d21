// Start-up of the probe server: command-line options, the version and help texts, the
// order in which the probe table is read and the threads are started, the termination
// watch that ends an unattended server, and the clean-up at exit.
#include "server.h"

#include "common/sleep.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../common/path_util.h"
#include "../pellow/pellow_api.h"
#include "../pellow/pellow_registry.h"
#include "pelscript_frame.h"
#include "server_lock.h"
#include "server_rpc.h"
#include "server_stores.h"

std::atomic<int> g_Server_Running{0};
std::atomic<int> g_Server_ConnectionAccepted{0};
std::atomic<int> g_Server_SessionsStarting{0};
std::atomic<int> g_Server_ExitRequest{0};
std::atomic<int> g_Server_HotplugActive{0};
std::uint32_t g_Server_TraceMask = 0;
char g_Server_RpcPort[SERVER_PORT_TEXT] = "3490";
char g_Server_TelnetPorts[SERVER_MAX_TELNET_PORTS][SERVER_PORT_TEXT];
int g_Server_NumTelnetPorts = 0;
const char* g_Server_ProgramName = "pellowserv";

const char Server_HelpText[] =
    "[--version]          Just print the server's version number.\n"
    "[--commandline]      Run server in the foreground using a command shell.\n"
    "[--script] <filename>\n"
    "                     Run the server executing commands from a script file\n"
    "                     before entering normal operation.\n"
    "[--telnetport] <portlist>\n"
    "                     Allow a telnet connection on any of up to 8 ports in\n"
    "                     a comma separated list (e.g --telnetport 3050,3075).\n"
    "                     Ports 3025 and 4025 are always included unless\n"
    "                     --no-telnet-defaults option is used.\n"
    "[--no-telnet-defaults] Do not include telnet ports 3025 and 4025.\n"
    "[--port] <port>      Debug client port (defaults to 3490).\n"
    "[--apindex] <limit>  Set AP query limit.\n"
    "[--aplist]           Enable display of device AP list.\n"
    "\n";

int Server_VersionText(char* buffer, std::size_t size) {
    const char* name = ExtractNameFromPath(g_Server_ProgramName);
    if (buffer && size) {
        int n = std::snprintf(buffer, size, "Quenfield IDE Hollin v%d.%d (%s %s - %s build %d)", SERVER_VERSION_MAJOR,
                              SERVER_VERSION_MINOR, __DATE__, __TIME__, name ? name : "", SERVER_BUILD_NUMBER);
        (void)n;  // snprintf terminates whenever size > 0
    }
    return SERVER_BUILD_NUMBER;
}

// ---- options ----------------------------------------------------------------------------------

namespace {

enum OptionId { OPT_HELP, OPT_VERSION, OPT_COMMANDLINE, OPT_CONNECTSCRIPT, OPT_SCRIPT, OPT_TELNETPORT,
                OPT_NO_TELNET_DEFAULTS, OPT_PORT, OPT_APINDEX, OPT_APLIST };

// How an option takes its value: none; after a blank, '=' or as the next argument; after
// '=' or as the next argument.
enum ValueForm { VALUE_NONE, VALUE_BLANK_OR_EQ, VALUE_EQ };

struct OptionRow {
    const char* name;
    OptionId id;
    ValueForm value;
};

// Order matters: names are recognised by prefix in this order.
const OptionRow kOptions[] = {
    {"help", OPT_HELP, VALUE_NONE},
    {"version", OPT_VERSION, VALUE_NONE},
    {"commandline", OPT_COMMANDLINE, VALUE_NONE},
    {"connectscript", OPT_CONNECTSCRIPT, VALUE_BLANK_OR_EQ},
    {"script", OPT_SCRIPT, VALUE_BLANK_OR_EQ},
    {"telnetport", OPT_TELNETPORT, VALUE_EQ},
    {"no-telnet-defaults", OPT_NO_TELNET_DEFAULTS, VALUE_NONE},
    {"port", OPT_PORT, VALUE_BLANK_OR_EQ},
    {"apindex", OPT_APINDEX, VALUE_EQ},
    {"aplist", OPT_APLIST, VALUE_NONE},
};

int invalid_argument(const char* text) {
    std::fprintf(stderr, "Invalid argument:    %s\n\n", text);
    std::fputs(Server_HelpText, stdout);
    std::fflush(stdout);
    return 1;
}

bool all_digits(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// A port number of 1 to 65535 in at most five decimal digits.
bool port_number(const char* text) {
    const std::size_t n = std::strlen(text);
    if (n == 0 || n > SERVER_PORT_TEXT - 1 || !all_digits(text, n)) return false;
    const unsigned long v = std::strtoul(text, nullptr, 10);
    return v >= 1 && v <= 65535;
}

// Stores the items of a telnet port list, each cut to five characters. 0, or 255 after an
// item that is not digits or whose kept digits name no port of 1-65535 (0 would have the
// system pick a port no client can find, and the resolver wraps a number above 65535).
int add_telnet_ports(const char* list) {
    const char* p = list;
    while (*p) {
        std::size_t n = std::strcspn(p, ",\n");
        if (n > 0) {
            const std::size_t k = n < SERVER_PORT_TEXT - 1 ? n : SERVER_PORT_TEXT - 1;
            const std::string kept(p, k);
            if (!all_digits(p, n) || !port_number(kept.c_str())) {
                std::fprintf(stderr, "Ws: server - invalid telnet port number '%.*s'\n", static_cast<int>(n), p);
                return 255;
            }
            if (g_Server_NumTelnetPorts < SERVER_MAX_TELNET_PORTS) {
                std::memcpy(g_Server_TelnetPorts[g_Server_NumTelnetPorts], p, k);
                g_Server_TelnetPorts[g_Server_NumTelnetPorts][k] = '\0';
                ++g_Server_NumTelnetPorts;
            }
        }
        p += n;
        if (*p) ++p;
    }
    return 0;
}

}  // namespace

int Server_ParseOptions(int argc, char** argv, Server_Options* opts) {
    bool run_option_seen = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') return invalid_argument(arg);
        const char* rest = arg + 1;
        if (*rest == '-') ++rest;
        const OptionRow* opt = nullptr;
        for (const OptionRow& row : kOptions) {
            if (std::strncmp(rest, row.name, std::strlen(row.name)) == 0) {
                opt = &row;
                break;
            }
        }
        if (!opt) {
            // An unknown option is only an error as the last argument of a command line
            // that has named no other option.
            if (i == argc - 1 && !run_option_seen) return invalid_argument(rest);
            continue;
        }
        const char* after = rest + std::strlen(opt->name);
        const char* value = nullptr;
        if (opt->value == VALUE_NONE) {
            if (*after) return invalid_argument(rest);
        } else {
            bool inline_ok = *after == '=' || (opt->value == VALUE_BLANK_OR_EQ && *after == ' ');
            if (inline_ok) {
                value = after + 1;
            } else if (*after) {
                return invalid_argument(rest);
            } else if (i + 1 < argc) {
                value = argv[++i];
            } else {
                return invalid_argument(rest);
            }
        }
        switch (opt->id) {
            case OPT_HELP:
                std::fputs(Server_HelpText, stdout);
                return 0;
            case OPT_VERSION: {
                char text[256];
                Server_VersionText(text, sizeof text);
                std::printf("%s\n", text);
                return 0;
            }
            case OPT_COMMANDLINE: opts->commandline = true; break;
            case OPT_CONNECTSCRIPT:
            case OPT_SCRIPT: opts->script = value; break;
            case OPT_TELNETPORT:
                if (int rc = add_telnet_ports(value)) return rc;
                break;
            case OPT_NO_TELNET_DEFAULTS: opts->no_telnet_defaults = true; break;
            case OPT_PORT:
                // The port is kept as text of at most five characters; a longer one is
                // refused rather than silently cut to another port, and so is one outside
                // 1-65535 (the resolver would wrap it, or let the system pick one for 0).
                if (!port_number(value)) return invalid_argument(value);
                std::snprintf(g_Server_RpcPort, sizeof g_Server_RpcPort, "%s", value);
                break;
            case OPT_APINDEX:
                opts->apindex = static_cast<std::uint32_t>(std::strtoul(value, nullptr, 0));
                break;
            case OPT_APLIST: opts->aplist = true; break;
        }
        if (opt->id != OPT_HELP && opt->id != OPT_VERSION) run_option_seen = true;
    }
    return SERVER_OPTIONS_RUN;
}

void Server_AddDefaultTelnetPorts() {
    static const char* const kDefaults[] = {"3025", "4025"};
    int missing = 0;
    for (const char* port : kDefaults) {
        bool present = false;
        for (int i = 0; i < g_Server_NumTelnetPorts; ++i) present = present || std::strcmp(g_Server_TelnetPorts[i], port) == 0;
        if (!present) ++missing;
    }
    // Make room by dropping the last user ports.
    while (g_Server_NumTelnetPorts + missing > SERVER_MAX_TELNET_PORTS) --g_Server_NumTelnetPorts;
    for (const char* port : kDefaults) {
        bool present = false;
        for (int i = 0; i < g_Server_NumTelnetPorts; ++i) present = present || std::strcmp(g_Server_TelnetPorts[i], port) == 0;
        if (!present) std::snprintf(g_Server_TelnetPorts[g_Server_NumTelnetPorts++], SERVER_PORT_TEXT, "%s", port);
    }
}

// ---- termination watch ---------------------------------------------------------------------

namespace {
std::atomic<bool> g_watch_running{false};

int start_detached(void* (*fn)(void*), void* arg) {
    pthread_t t;
    int rc = pthread_create(&t, nullptr, fn, arg);
    if (rc == 0) pthread_detach(t);
    return rc;
}
}  // namespace

void* Server_TermWatchThread(void*) {
    while (g_Server_Running.load()) {
        sleep_ms(1000);
        // The starting count is read before the stores: a session takes its record before
        // it stops counting as starting, so it is seen in one or the other.
        if (g_Server_ConnectionAccepted.load() && g_Server_SessionsStarting.load() == 0 &&
            g_RpcStore.active.load() == 0 && g_ConsoleStore.active.load() == 0) {
            g_Server_Running = 0;
            sleep_ms(50);
            break;
        }
    }
    g_watch_running = false;
    return nullptr;
}

int Server_StartTermWatch() {
    bool expected = false;
    if (!g_watch_running.compare_exchange_strong(expected, true)) return 0;
    int rc = start_detached(Server_TermWatchThread, nullptr);
    if (rc) g_watch_running = false;
    return rc;
}

// ---- the start-up script's failing lines -----------------------------------------------------

namespace {

// A line of the start-up script that stored an error while it was loaded or run, with the
// first error it stored. A line that fails again (a loop) is named once.
struct StartupFailure {
    bool has_place;
    bool loading;
    bool numbered;
    std::uint16_t number;
    std::string text;  // an unnumbered line's text, without its line end
    std::uint32_t error;
    std::string reason;  // what went wrong, when the error's text does not say
};

struct StartupFailures {
    static constexpr std::size_t kMaxNamed = 64;
    std::vector<StartupFailure> lines;
    unsigned unnamed = 0;  // failing lines beyond kMaxNamed
};

void NoteStartupFailure(std::uint32_t number, const Script_ErrorPlace* place, void* ctx) {
    auto* log = static_cast<StartupFailures*>(ctx);
    StartupFailure f{place != nullptr, false, false, 0, {}, number};
    if (place) {
        f.loading = place->loading;
        f.numbered = place->numbered;
        f.number = place->number;
        if (place->reason) f.reason = place->reason;
        if (!place->numbered) {
            const char* t = place->text;
            while (*t == ' ' || *t == '\t') ++t;
            f.text.assign(t, std::strcspn(t, "\r\n"));
        }
    }
    for (const StartupFailure& seen : log->lines)
        if (seen.has_place == f.has_place && seen.loading == f.loading && seen.numbered == f.numbered &&
            seen.number == f.number && seen.text == f.text)
            return;
    if (log->lines.size() < StartupFailures::kMaxNamed)
        log->lines.push_back(std::move(f));
    else
        ++log->unnamed;
}

// Names each failing line on the standard error stream; true when there was one.
bool ReportStartupFailures(const char* script, const StartupFailures& log) {
    for (const StartupFailure& f : log.lines) {
        const char* text = f.reason.empty() ? Script_ErrorText(f.error) : f.reason.c_str();
        if (!f.has_place)
            std::fprintf(stderr, "Ws: server - script '%s' failed - %s\n", script, text);
        else if (f.numbered)
            std::fprintf(stderr, "Ws: server - script '%s' line %u failed - %s\n", script, unsigned(f.number), text);
        else
            std::fprintf(stderr, "Ws: server - script '%s' line '%s' failed - %s\n", script, f.text.c_str(), text);
    }
    if (log.unnamed)
        std::fprintf(stderr, "Ws: server - script '%s': %u more failing lines\n", script, log.unnamed);
    return !log.lines.empty();
}

}  // namespace

// ---- start-up ------------------------------------------------------------------------------

int Server_Main(int argc, char** argv) {
    // 1. Trace mask and program name.
    const char* trace = std::getenv("FMK_DEBUG_TRACE");
    g_Server_TraceMask = trace && *trace ? static_cast<std::uint32_t>(std::strtoul(trace, nullptr, 0)) : 0;
    g_Server_ProgramName = argc > 0 && argv[0] ? argv[0] : "pellowserv";

    // 2. Stores, flags and settings.
    Server_StoresInit();
    std::memset(g_Server_TelnetPorts, 0, sizeof g_Server_TelnetPorts);
    g_Server_NumTelnetPorts = 0;
    g_Server_Running = 1;
    std::snprintf(g_Server_RpcPort, sizeof g_Server_RpcPort, "%s", "3490");
    pellow_DefaultAPLimit = 0;
    pellow_APListSwitch = false;
    g_Server_ExitRequest = 0;
    g_Server_LockHolder = 0;
    g_Server_ConnectionAccepted = 0;
    g_Server_SessionsStarting = 0;

    // A peer that closes before its reply ends only its own session.
    signal(SIGPIPE, SIG_IGN);

    // 3. Options.
    Server_Options opts;
    int rc = Server_ParseOptions(argc, argv, &opts);
    if (rc != SERVER_OPTIONS_RUN) return rc;
    pellow_DefaultAPLimit = opts.apindex;
    pellow_APListSwitch = opts.aplist;

    // 4. Probe table.
    t_USBVIDPID* rows = nullptr;
    int nrows = ParseProbeTableCSV(&rows);
    if (nrows <= 0) {
        std::fputs("Ws: server -No probetable.csv file.\n", stderr);
        FreeProbeTable(rows, 0);
        return 0;
    }
    pellow_SetProbeTable(rows, nrows);

    // The RPC port before anything else: a server that cannot serve its clients must not
    // linger holding the console ports, and says so with its exit status.
    const int rpc_socket = Server_RpcBind();
    if (rpc_socket < 0) {
        std::fprintf(stderr, "Ws: server - RPC port %s is not available; exiting\n", g_Server_RpcPort);
        pellow_SetProbeTable(nullptr, 0);
        FreeProbeTable(rows, nrows);
        return 1;
    }

    // 5. Connect script, once, without a probe. A line of it that fails is named; the server
    // serves all the same (a probe it opens may be plugged in later) and, when it stops,
    // ends with status 1.
    bool startup_failed = false;
    if (opts.script) {
        StartupFailures failures;
        {
            std::lock_guard<std::mutex> interpreter(Server_InterpreterMutex());
            Server_LockGuard hold;
            Script_SetErrorHook(NoteStartupFailure, &failures);
            pellow_ScriptLoadRunWithVarsToStringBuffer(0, 0, nullptr, nullptr, opts.script, nullptr, nullptr, nullptr,
                                                       nullptr);
            Script_SetErrorHook(nullptr, nullptr);
        }
        std::fflush(stdout);
        startup_failed = ReportStartupFailures(opts.script, failures);
    }

    // 6. Telnet defaults.
    if (!opts.no_telnet_defaults) Server_AddDefaultTelnetPorts();

    // 7. Console.
    if (opts.commandline) {
        if (int e = start_detached(Server_CommandLineThread, nullptr)) {
            std::fprintf(stderr, "Ws: server - couldn't create a command line thread - %s (rc %d)\n", std::strerror(e), e);
            close(rpc_socket);
            pellow_SetProbeTable(nullptr, 0);
            FreeProbeTable(rows, nrows);
            return 255;
        }
    }

    // 8. Telnet threads, in list order.
    for (int i = 0; i < g_Server_NumTelnetPorts; ++i) {
        if (int e = start_detached(Server_TelnetThread, g_Server_TelnetPorts[i]))
            std::fprintf(stderr, "Ws: server - couldn't create a telnet thread %d - %s (rc %d)\n", i, std::strerror(e), e);
    }

    // 9. Termination watch.
    if (int e = Server_StartTermWatch())
        std::fprintf(stderr, "Ws: server - couldn't create a termination watch thread - %s (rc %d)\n", std::strerror(e), e);

    // 10. RPC listener.
    sleep_ms(50);
    if (!g_Server_Running.load() ||
        start_detached(Server_RpcListenerThread, reinterpret_cast<void*>(static_cast<std::intptr_t>(rpc_socket) + 1)) != 0)
        close(rpc_socket);

    // 11. Hot-plug loop until the server stops.
    Server_HotplugLoop();

    // 12. Clean-up.
    {
        Server_LockGuard hold;
        pellow_Cleanup();
        pellow_SetProbeTable(nullptr, 0);
    }
    FreeProbeTable(rows, nrows);
    std::fflush(stdout);
    return startup_failed ? 1 : 0;
}
