// Declarations shared by the probe server's threads: the server-wide flags and settings
// set up at start-up, the version and help texts, and the entry points of every thread
// the start-up launches (console, telnet, termination watch, RPC listener, hot-plug).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- server-wide state (start-up sets it; every thread reads it without a lock) ---------

extern std::atomic<int> g_Server_Running;              // loops end when 0
extern std::atomic<int> g_Server_ConnectionAccepted;   // 1 once any client was accepted
// Connections accepted whose session has not taken its store record yet: a session thread
// that a loaded host starts late still counts, so the termination watch never stops the
// server under a client it has accepted.
extern std::atomic<int> g_Server_SessionsStarting;
extern std::atomic<int> g_Server_ExitRequest;          // op 255; cleared by op 26
extern std::atomic<int> g_Server_HotplugActive;        // 1 while hot-plug notification works
extern std::uint32_t g_Server_TraceMask;               // FMK_DEBUG_TRACE
constexpr std::uint32_t SERVER_TRACE_SOCKET_ERRORS = 0x1000000;

// True once the server was told to stop by any path: the running flag dropped (console or
// telnet exit, the termination watch), or a client asked for the exit (op 255), which stops
// the server at the disconnect that closes its probe.
inline bool Server_ExitAsked() { return g_Server_Running.load() != 1 || g_Server_ExitRequest.load() != 0; }

constexpr int SERVER_PORT_TEXT = 6;                    // at most 5 characters and the terminator
constexpr int SERVER_MAX_TELNET_PORTS = 20;
extern char g_Server_RpcPort[SERVER_PORT_TEXT];        // "3490" unless --port
extern char g_Server_TelnetPorts[SERVER_MAX_TELNET_PORTS][SERVER_PORT_TEXT];
extern int g_Server_NumTelnetPorts;
extern const char* g_Server_ProgramName;               // argv[0]

// ---- texts ----------------------------------------------------------------------------

constexpr int SERVER_VERSION_MAJOR = 11;
constexpr int SERVER_VERSION_MINOR = 10;
constexpr int SERVER_BUILD_NUMBER = 731;
// "Quenfield IDE Hollin v11.10 (<date> <time> - <program> build 731)" into buffer;
// terminated when it fits. Returns the build number.
int Server_VersionText(char* buffer, std::size_t size);
extern const char Server_HelpText[];

// ---- options -------------------------------------------------------------------------------

struct Server_Options {
    bool commandline = false;
    bool no_telnet_defaults = false;
    bool aplist = false;
    const char* script = nullptr;
    std::uint32_t apindex = 0;
};
// Result of Server_ParseOptions: run on, or leave with this exit status.
constexpr int SERVER_OPTIONS_RUN = -1;
// Parses argv into opts and the port settings above; prints the help, version and
// invalid-argument texts itself. SERVER_OPTIONS_RUN or the exit status.
int Server_ParseOptions(int argc, char** argv, Server_Options* opts);
// Adds the default telnet ports 3025 and 4025 (each once), dropping the last user ports
// when the list would exceed SERVER_MAX_TELNET_PORTS.
void Server_AddDefaultTelnetPorts();

// ---- start-up and threads -----------------------------------------------------------------

// The whole server: start-up, hot-plug loop, clean-up. Returns the exit status.
int Server_Main(int argc, char** argv);

// Termination watch: stops the server once a connection was accepted and no session of
// either store is active or starting. Server_StartTermWatch starts one unless one is running
// (the RPC session thread calls it too); 0 or the pthread error.
void* Server_TermWatchThread(void*);
int Server_StartTermWatch();

// Console and telnet sessions (the argument of the telnet thread is its port text).
void* Server_CommandLineThread(void*);
void* Server_TelnetThread(void* port_text);

// RPC listener thread (built with the request dispatcher).
void* Server_RpcListenerThread(void*);
// Forgets what the RPC sessions held on probes that were closed under them (unplugged, or
// closed with no connection counted): their connections, SWO set-up and DWT comparators went
// with the probe. Caller holds the server mutex; the hot-plug thread calls it after each
// re-enumeration, the sessions around each request.
void Server_RpcForgetClosedProbes();

// USB hot-plug loop on the main thread, until the running flag drops; the callback and
// the notification thread that re-enumerates under the server mutex.
void Server_HotplugLoop();
void* thread_Notify(void*);

// Command-language output (only the server-mutex holder may call it).
void Script_Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
