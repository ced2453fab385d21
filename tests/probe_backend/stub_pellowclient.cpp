// A scripted stand-in for libpellowclient.so, loaded by the probe back end in place of the
// real library when the back end's tests run from a directory that holds this one. Each
// request function answers the next scripted answer for its name (else a plain success,
// with errno as scripted), keeps a small model of the server's read queue and, when asked,
// of the core hold a probe/core connect takes on the server, and records every call in order.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

struct answer_t {
    int status = 0;
    bool has_out = false;
    std::uint32_t out1 = 0;
    std::uint32_t out2 = 0;
    int err = 0;         // errno left with the answer
    bool done = false;   // a connect the server performed whatever the answer says
};

struct stub_state_t {
    std::map<std::string, std::deque<answer_t>> script;
    std::vector<std::string> calls;
    int queued_reads = 0;
    std::uint32_t next_word = 0xA0000000u;
    std::string last_script;
    std::string call_text;
    // The hold model: a performed probe/core connect holds the core at priority 0 until
    // DisconnectProbeCore; a connect while it is held is refused with 176 (core taken). A
    // new server connection does not let go of it (the server has not yet seen the old
    // connection close).
    bool model_hold = false;
    bool held = false;
};

stub_state_t& S() {
    static stub_state_t s;
    return s;
}

answer_t next(const char* name) {
    stub_state_t& s = S();
    s.calls.emplace_back(name);
    auto it = s.script.find(name);
    if (it == s.script.end() || it->second.empty()) return answer_t{};
    answer_t a = it->second.front();
    it->second.pop_front();
    if (a.err != 0) errno = a.err;
    return a;
}

}  // namespace

extern "C" {

// ---- control of the stand-in ----------------------------------------------------------------

void stub_reset() {
    stub_state_t& s = S();
    s.script.clear();
    s.calls.clear();
    s.queued_reads = 0;
    s.next_word = 0xA0000000u;
    s.last_script.clear();
    s.model_hold = false;
    s.held = false;
}

// Queues one answer for the named function (without the "pelclient_" prefix).
void stub_push(const char* name, int status, int has_out, std::uint32_t out1, std::uint32_t out2) {
    answer_t a;
    a.status = status;
    a.has_out = has_out != 0;
    a.out1 = out1;
    a.out2 = out2;
    S().script[name].push_back(a);
}

// Queues an answer that leaves errno set; `done` marks a connect the server performed.
void stub_push_errno(const char* name, int status, int err, int done) {
    answer_t a;
    a.status = status;
    a.err = err;
    a.done = done != 0;
    S().script[name].push_back(a);
}

void stub_model_hold(int on) { S().model_hold = on != 0; }
int stub_held() { return S().held ? 1 : 0; }

int stub_count(const char* name) {
    int n = 0;
    for (const std::string& c : S().calls) n += c == name;
    return n;
}

// The calls so far, one name per line.
const char* stub_calls() {
    stub_state_t& s = S();
    s.call_text.clear();
    for (const std::string& c : s.calls) s.call_text += c + "\n";
    return s.call_text.c_str();
}

const char* stub_last_script() { return S().last_script.c_str(); }

// ---- the library's functions ----------------------------------------------------------------

int pelclient_ConnectToServer(int* server_pid, unsigned, int) {
    answer_t a = next("ConnectToServer");
    if (a.has_out && server_pid != nullptr) *server_pid = static_cast<int>(a.out1);
    return a.status;
}
int pelclient_DisconnectFromServer(void) { return next("DisconnectFromServer").status; }
int pelclient_SetProbeIndex(int) { return next("SetProbeIndex").status; }
int pelclient_SetCoreIndex(int) { return next("SetCoreIndex").status; }
int pelclient_TAPReadIDCode(std::uint32_t* id) {
    answer_t a = next("TAPReadIDCode");
    if (id != nullptr) *id = a.has_out ? a.out1 : 0x2BA01477u;
    return a.status;
}
int pelclient_ProbeEnumerate(unsigned* count, void*) {
    if (count != nullptr) *count = 0;
    return next("ProbeEnumerate").status;
}
int pelclient_FindProbeIndexBySerial(int* index, const char*) {
    answer_t a = next("FindProbeIndexBySerial");
    if (index != nullptr) *index = a.has_out ? static_cast<int>(a.out1) : 1;
    return a.status;
}
int pelclient_ConnectProbeCore(int, int, std::uint8_t, int) {
    stub_state_t& s = S();
    if (s.model_hold && s.held) {
        s.calls.emplace_back("ConnectProbeCore");
        return 176;
    }
    answer_t a = next("ConnectProbeCore");
    if (s.model_hold && (a.status == 0 || a.done)) s.held = true;
    return a.status;
}
int pelclient_DisconnectProbeCore(void) {
    S().held = false;
    return next("DisconnectProbeCore").status;
}
int pelclient_ProbeFindFirst(int* index) {
    answer_t a = next("ProbeFindFirst");
    if (index != nullptr) *index = a.has_out ? static_cast<int>(a.out1) : 1;
    return a.status;
}
int pelclient_GetWireProtocol(int, std::uint8_t* wire) {
    answer_t a = next("GetWireProtocol");
    if (wire != nullptr) *wire = static_cast<std::uint8_t>(a.has_out ? a.out1 : 2);
    return a.status;
}
int pelclient_GetNumTAPs(int, std::uint8_t* count) {
    answer_t a = next("GetNumTAPs");
    if (count != nullptr) *count = static_cast<std::uint8_t>(a.has_out ? a.out1 : 1);
    return a.status;
}
int pelclient_TerminateServer(int) { return next("TerminateServer").status; }
int pelclient_WireGetSpeed(int, int* hz) {
    if (hz != nullptr) *hz = 0;
    return next("WireGetSpeed").status;
}
int pelclient_WireSetSpeed(int, int) { return next("WireSetSpeed").status; }
int pelclient_WireTimedReset(int, int, std::uint8_t* out) {
    if (out != nullptr) *out = 0;
    return next("WireTimedReset").status;
}
int pelclient_WireBootConfig(int, std::uint8_t, std::uint8_t* value) {
    answer_t a = next("WireBootConfig");
    if (value != nullptr && a.has_out) *value = static_cast<std::uint8_t>(a.out1);
    return a.status;
}
int pelclient_DebugMailboxRequest(int, int, const int*, int* response) {
    answer_t a = next("DebugMailboxRequest");
    if (response != nullptr) *response = static_cast<int>(a.out1);
    return a.status;
}
int pelclient_CMDwtRequest(int, int, int) { return next("CMDwtRequest").status; }
int pelclient_CMDwtRelease(int, int, int) { return next("CMDwtRelease").status; }
int pelclient_ScriptLoadRunWithVarsToStringBuffer(const char*, char* out, const char* script, int*, int*, int*, int*) {
    answer_t a = next("ScriptLoadRunWithVarsToStringBuffer");
    S().last_script = script != nullptr ? script : "";
    if (out != nullptr) std::snprintf(out, 16384, "ran %s\n", script != nullptr ? script : "");
    return a.status;
}
int pelclient_ProbeReadDiagnostics(int, std::uint8_t* out) {
    answer_t a = next("ProbeReadDiagnostics");
    if (out != nullptr) {
        std::memset(out, 0, 48);
        out[0] = 7;   // OK
        out[8] = 2;   // WAIT
        out[16] = 1;  // FAULT
        out[32] = 0x10;
        out[36] = 0x20;
    }
    return a.status;
}
int pelclient_ProbeDescription(int, char* text) {
    answer_t a = next("ProbeDescription");
    if (text != nullptr) std::snprintf(text, 16384, "Probe line one\nProbe line two\n");
    return a.status;
}
int pelclient_ProbeInfo(int, std::uint8_t, void* dest) {
    answer_t a = next("ProbeInfo");
    auto* b = static_cast<std::uint8_t*>(dest);
    if (b != nullptr) {
        b[0] = 0;
        b[1] = 1;
        b[2] = static_cast<std::uint8_t>(a.has_out ? a.out1 : 0x77);
    }
    return a.status;
}
int pelclient_SWV_Transport(int, std::uint8_t) { return next("SWV_Transport").status; }
int pelclient_SWV_Mode(int, std::uint8_t) { return next("SWV_Mode").status; }
int pelclient_SWV_Baudrate(int, int baud, int* actual) {
    answer_t a = next("SWV_Baudrate");
    if (a.status == 0 && actual != nullptr) *actual = a.has_out ? static_cast<int>(a.out1) : baud;
    return a.status;
}
int pelclient_SWV_Control(int, std::uint8_t) { return next("SWV_Control").status; }
int pelclient_GetNumDevices(int* count) {
    if (count != nullptr) *count = 1;
    return 0;
}
int pelclient_IsOpened(void) { return 0; }
int pelclient_WireJTAGConnect(int, int) { return next("WireJTAGConnect").status; }
int pelclient_WireSWDConnect(int, int, int, int, std::uint32_t* id) {
    answer_t a = next("WireSWDConnect");
    if (id != nullptr && a.status == 0) *id = 0x2BA01477u;
    return a.status;
}
int pelclient_ClearErrors(int, std::uint32_t* before, std::uint32_t* after) {
    answer_t a = next("ClearErrors");
    if (before != nullptr) *before = a.out1;
    if (after != nullptr) *after = a.out2;
    return a.status;
}
int pelclient_RepeatReadDPAP(int, unsigned count, std::uint8_t, void* dst) {
    answer_t a = next("RepeatReadDPAP");
    if (a.status == 255) return 255;
    auto* w = static_cast<std::uint32_t*>(dst);
    for (unsigned i = 0; i < count && w != nullptr; ++i) w[i] = 0xB0000000u + i;
    return a.status;
}
int pelclient_RepeatWriteDPAP(int, unsigned, std::uint8_t, const void*) { return next("RepeatWriteDPAP").status; }
int pelclient_QueueReadDPAP(int, std::uint8_t) {
    answer_t a = next("QueueReadDPAP");
    if (a.status == 0) ++S().queued_reads;
    return a.status;
}
int pelclient_QueueWriteDPAP(int, std::uint8_t, std::uint32_t) { return next("QueueWriteDPAP").status; }
int pelclient_GetNumReads(int, int* count) {
    answer_t a = next("GetNumReads");
    if (a.status == 255) return 255;
    if (count != nullptr) *count = a.has_out ? static_cast<int>(a.out1) : S().queued_reads;
    return a.status;
}
int pelclient_GetNumWrites(int, int* count) {
    if (count != nullptr) *count = 0;
    return next("GetNumWrites").status;
}
int pelclient_CancelTransfers(int) { return next("CancelTransfers").status; }
int pelclient_StartTransfers(int, std::uint32_t* dst, unsigned expected, int* count) {
    answer_t a = next("StartTransfers");
    if (a.status == 255) return 255;  // nothing came back: the count is left alone
    stub_state_t& s = S();
    unsigned words = a.has_out ? a.out1 : static_cast<unsigned>(s.queued_reads);
    if (words > expected) words = expected;
    for (unsigned i = 0; i < words && dst != nullptr; ++i) dst[i] = s.next_word++;
    if (count != nullptr) *count = static_cast<int>(words);
    s.queued_reads = 0;
    return a.status;
}
int pelclient_SetProperty(int, std::uint8_t, int) { return next("SetProperty").status; }
int pelclient_LockServer(int) { return next("LockServer").status; }
int pelclient_UnlockServer(int) { return next("UnlockServer").status; }

}  // extern "C"
