// Public interface of libpellowclient: the functions a client process binds by name to
// reach the probe server, one per wire request, plus the two exported data objects.
// Every request function returns 255 (in the low byte) on a transport failure, and errno
// then says why: ETIMEDOUT no reply within the time-out, ECONNRESET or EPIPE the server
// closed the connection, EPROTO a reply that is not the wire protocol, ENOTCONN no
// connection; so a caller can tell a busy port's program from a server that went away.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/path_util.h"
#include "common/rpc_wire.h"

// Room for the text of pelclient_ProbeDescription, its NUL included.
constexpr std::size_t PELCLIENT_DESCRIPTION_MAX = 1024;
// The most probe records a server lists in one enumeration.
constexpr unsigned PELCLIENT_ENUMERATE_MAX = 16;

extern "C" {

extern std::uint64_t debug_trace;   // trace mask, from FMK_DEBUG_TRACE at each connect
extern std::uint8_t bSupressError;  // non-zero: the exchange stays quiet about drain and send errors

int pelclient_ConnectToServer(int* server_pid, unsigned ap_limit, int port);
int pelclient_DisconnectFromServer(void);

int pelclient_WireJTAGConnect(int probe, int swj);
int pelclient_WireSWDConnect(int probe, int swj, int swv, int baud, std::uint32_t* idcode);
int pelclient_WireDisconnect(int probe);
int pelclient_TerminateServer(int probe);
int pelclient_SetCoreIndex(int core);
int pelclient_SetProbeIndex(int probe);
int pelclient_TAPReadIDCode(std::uint32_t* idcode);
int pelclient_ClearErrors(int probe, std::uint32_t* before, std::uint32_t* after);
int pelclient_RepeatReadDPAP(int probe, unsigned count, std::uint8_t reg, void* dst);
int pelclient_RepeatWriteDPAP(int probe, unsigned count, std::uint8_t reg, const void* src);
int pelclient_CMReadMultiple(int probe, std::uint32_t address, unsigned length, void* dst);
int pelclient_CMWriteMultiple(int probe, std::uint32_t address, unsigned length, const void* src);
int pelclient_QueueReadDPAP(int probe, std::uint8_t reg);
int pelclient_QueueWriteDPAP(int probe, std::uint8_t reg, std::uint32_t value);
int pelclient_StartTransfers(int probe, std::uint32_t* dst, unsigned expected, int* count);
int pelclient_CancelTransfers(int probe);
int pelclient_ReadDPAP(void);
int pelclient_WriteDPAP(void);
int pelclient_ProbeInfo(int probe, std::uint8_t item, void* dst);
int pelclient_SWV_Transport(int probe, std::uint8_t transport);
int pelclient_SWV_Mode(int probe, std::uint8_t mode);
int pelclient_SWV_Baudrate(int probe, int baud, int* actual);
int pelclient_SWV_Control(int probe, std::uint8_t enable);
int pelclient_SWV_Status(int probe, std::uint8_t* status_bits, int* count);
int pelclient_SWV_Data(int probe, std::uint8_t* status_bits, std::uint16_t* length, void* dst);
int pelclient_SetProperty(int probe, std::uint8_t property, int value);
int pelclient_GetNumReads(int probe, int* count);
int pelclient_GetNumWrites(int probe, int* count);
int pelclient_LockServer(int probe);
int pelclient_UnlockServer(int probe);
// *count: out, the records copied into dst. In, the records dst has room for; 0 (or a value
// past it) means PELCLIENT_ENUMERATE_MAX, the most a server ever lists, so a caller that
// sizes dst for that and passes a cleared count gets every record.
int pelclient_ProbeEnumerate(unsigned* count, rpc_probe_record_t* dst);
int pelclient_FindProbeIndexBySerial(int* index, const char* serial);
int pelclient_GetNumDevices(int* count);
int pelclient_IsOpened(void);
int pelclient_DisconnectProbeCore(void);
int pelclient_ProbeFindFirst(int* index);
int pelclient_ConnectProbeCore(int probe, int core, std::uint8_t priority, int buffer_size);
int pelclient_GetWireProtocol(int probe, std::uint8_t* wire);
int pelclient_WireGetSpeed(int probe, int* hz);
int pelclient_WireSetSpeed(int probe, int hz);
int pelclient_WireTimedReset(int probe, int ms, std::uint8_t* result);
int pelclient_DebugMailboxRequest(int probe, int ap, const int* request, int* response);
int pelclient_CMDwtRequest(int probe, int core, int dwt);
int pelclient_CMDwtRelease(int probe, int core, int dwt);
int pelclient_ProbeReadDiagnostics(int probe, std::uint8_t* dst);
// dst holds PELCLIENT_DESCRIPTION_MAX bytes: a longer text is cut to that, its NUL included.
int pelclient_ProbeDescription(int probe, char* dst);
int pelclient_ScriptLoadRunWithVarsToStringBuffer(const char* input_file, char* output, const char* script_file,
                                                  int* var_a, int* var_b, int* var_c, int* var_d);
int pelclient_WireBootConfig(int probe, std::uint8_t subop, std::uint8_t* value);
int pelclient_GetNumTAPs(int probe, std::uint8_t* count);

}  // extern "C"
