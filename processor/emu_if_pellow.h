// The probe interface over the probe-server client library: loads libpellowclient.so from
// the executable's directory, binds its functions by name into one process-wide table, and
// turns every Emu_if operation into client-library requests and their statuses into texts.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common/rpc_wire.h"
#include "processor/emu_if.h"

// One probe of the listing.
struct emu_probe_record_t {
    char name[64];
    char short_name[64];
};

// The client library's entry points, bound by name ("pelclient_" + name). One instance per
// process (client_exports), built before main runs and released at exit.
struct client_exports_t {
    typedef int (*connect_server_fn)(int* server_pid, unsigned ap_limit, int port);
    typedef int (*void_fn)(void);
    typedef int (*int_fn)(int);
    typedef int (*u32p_fn)(std::uint32_t*);
    typedef int (*enumerate_fn)(unsigned* count, rpc_probe_record_t* dst);
    typedef int (*find_serial_fn)(int* index, const char* serial);
    typedef int (*connect_core_fn)(int probe, int core, std::uint8_t priority, int buffer_size);
    typedef int (*intp_fn)(int*);
    typedef int (*probe_u8p_fn)(int probe, std::uint8_t* out);
    typedef int (*probe_intp_fn)(int probe, int* out);
    typedef int (*timed_reset_fn)(int probe, int ms, std::uint8_t* out);
    typedef int (*boot_config_fn)(int probe, std::uint8_t subop, std::uint8_t* value);
    typedef int (*mailbox_fn)(int probe, int ap, const int* request, int* response);
    typedef int (*dwt_fn)(int probe, int core, int dwt);
    typedef int (*script_fn)(const char* input_file, char* out_text, const char* script_file, int* a, int* b, int* c,
                             int* d);
    typedef int (*probe_buf_fn)(int probe, std::uint8_t* out);
    typedef int (*description_fn)(int probe, char* text);
    typedef int (*probe_info_fn)(int probe, std::uint8_t item, void* dest);
    typedef int (*probe_u8_fn)(int probe, std::uint8_t value);
    typedef int (*baudrate_fn)(int probe, int baud, int* actual);
    typedef int (*probe_int_fn)(int probe, int value);
    typedef int (*tap_configure_fn)(int probe, std::uint8_t* out);
    typedef int (*tap_read_id_fn)(int probe, std::uint32_t* id);
    typedef int (*swd_connect_fn)(int probe, int swj, int swv, int baud, std::uint32_t* id);
    typedef int (*clear_errors_fn)(int probe, std::uint32_t* before, std::uint32_t* after);
    typedef int (*repeat_read_fn)(int probe, unsigned count, std::uint8_t request, void* dest);
    typedef int (*repeat_write_fn)(int probe, unsigned count, std::uint8_t request, const void* src);
    typedef int (*queue_read_fn)(int probe, std::uint8_t request);
    typedef int (*queue_write_fn)(int probe, std::uint8_t request, std::uint32_t value);
    typedef int (*start_fn)(int probe, std::uint32_t* dest, unsigned expected, int* count);
    typedef int (*mem_read_block_fn)(int probe, std::uint32_t address, unsigned length, void* dst);
    typedef int (*mem_write_block_fn)(int probe, std::uint32_t address, unsigned length, const void* src);
    typedef int (*property_fn)(int probe, std::uint8_t property, int value);

    bool bound = false;
    emu_probe_record_t* probes = nullptr;
    int probe_count = 0;

    connect_server_fn ConnectToServer = nullptr;
    void_fn DisconnectFromServer = nullptr;
    int_fn SetProbeIndex = nullptr;
    int_fn SetCoreIndex = nullptr;
    u32p_fn TAPReadIDCode = nullptr;
    enumerate_fn ProbeEnumerate = nullptr;
    find_serial_fn FindProbeIndexBySerial = nullptr;
    connect_core_fn ConnectProbeCore = nullptr;
    void_fn DisconnectProbeCore = nullptr;
    intp_fn ProbeFindFirst = nullptr;
    probe_u8p_fn GetWireProtocol = nullptr;
    probe_u8p_fn GetNumTAPs = nullptr;
    int_fn TerminateServer = nullptr;
    probe_intp_fn WireGetSpeed = nullptr;
    probe_int_fn WireSetSpeed = nullptr;
    timed_reset_fn WireTimedReset = nullptr;
    boot_config_fn WireBootConfig = nullptr;
    mailbox_fn DebugMailboxRequest = nullptr;
    dwt_fn CMDwtRequest = nullptr;
    dwt_fn CMDwtRelease = nullptr;
    script_fn ScriptLoadRunWithVarsToStringBuffer = nullptr;
    probe_buf_fn ProbeReadDiagnostics = nullptr;
    description_fn ProbeDescription = nullptr;
    probe_info_fn ProbeInfo = nullptr;
    probe_u8_fn SWV_Transport = nullptr;
    probe_u8_fn SWV_Mode = nullptr;
    baudrate_fn SWV_Baudrate = nullptr;
    probe_u8_fn SWV_Control = nullptr;
    probe_intp_fn WireGetSpeed2 = nullptr;
    probe_int_fn WireSetSpeed2 = nullptr;
    timed_reset_fn WireTimedReset2 = nullptr;
    intp_fn GetNumDevices = nullptr;
    void_fn IsOpened = nullptr;
    tap_configure_fn TAPConfigure = nullptr;  // bound by no name
    probe_int_fn WireJTAGConnect = nullptr;
    swd_connect_fn WireSWDConnect = nullptr;
    clear_errors_fn ClearErrors = nullptr;
    repeat_read_fn RepeatReadDPAP = nullptr;
    repeat_write_fn RepeatWriteDPAP = nullptr;
    queue_read_fn QueueReadDPAP = nullptr;
    queue_write_fn QueueWriteDPAP = nullptr;
    probe_intp_fn GetNumReads = nullptr;
    probe_intp_fn GetNumWrites = nullptr;
    int_fn CancelTransfers = nullptr;
    start_fn StartTransfers = nullptr;
    mem_read_block_fn CMReadMultiple = nullptr;        // optional: block memory in one request
    mem_write_block_fn CMWriteMultiple = nullptr;
    property_fn SetProperty = nullptr;
    tap_read_id_fn TAPReadID = nullptr;  // bound by no name
    int_fn LockServer = nullptr;
    int_fn UnlockServer = nullptr;
    probe_u8p_fn GetWireProtocol2 = nullptr;
    probe_u8p_fn GetNumTAPs2 = nullptr;

    void* library = nullptr;     // dlopen handle
    char load_error[256] = "";   // the failure text of the last load

    client_exports_t() = default;
    ~client_exports_t();
    client_exports_t(const client_exports_t&) = delete;
    client_exports_t& operator=(const client_exports_t&) = delete;

    void FreeProbes();
};

extern client_exports_t client_exports;

// Loads the library from the executable's directory and binds every name. Null on success,
// else the load failure text.
errmsg_t client_exports_load(client_exports_t* exports);

class Emu_if_pellow : public Emu_if {
public:
    static constexpr std::size_t RESULT_BUFFER_BYTES = 32768;
    static constexpr std::size_t RESULT_BUFFER_WORDS = RESULT_BUFFER_BYTES / 4;
    static constexpr std::size_t READ_ITEMS = 1024;
    static constexpr std::size_t SCRIPT_OUTPUT_BYTES = 16384;
    static constexpr std::size_t DESCRIPTION_BYTES = 16384;
    static constexpr std::size_t MONITOR_REPLY_MAX = 512;

    static constexpr std::uint32_t TRACE_EMU_CALLS = 0x80000;
    static constexpr std::uint32_t TRACE_SCRIPT_FAILURES = 0x10000;

    // One queued read.
    struct read_item_t {
        bool is_ap;
        std::uint8_t* ack;
        std::uint32_t* dest;
        std::uint32_t length;  // 4 once queued
        int tag;
    };

    explicit Emu_if_pellow(const Gdb_remote* config);
    ~Emu_if_pellow() override;

    // Set-up of the back end's software: members, buffers, library.
    virtual void EmuInit();
    void SetMessageCallback(emu_message_fn_t fn) { message_callback = fn; }

    bool EmuMonitorCommand(const char* text, int length, emu_output_fn_t out, void* context,
                           std::uint8_t* result) override;
    int EmuReserved() override { return 0; }
    errmsg_t EmuJtagOp1() override;
    errmsg_t EmuJtagOp2() override;
    errmsg_t EmuJtagOp3() override;
    errmsg_t EmuJtagOp4() override;
    errmsg_t EmuJtagOp5() override;
    errmsg_t EmuJtagOp6() override;
    errmsg_t EmuJtagOp7() override;
    errmsg_t EmuJtagOp8() override;
    errmsg_t EmuProbeList(int* count, const char* match, char* text, bool xml, bool swv) override;
    errmsg_t EmuConnect(int mode, bool hard, const char* preconnect_script, const char* connect_script,
                        std::uint32_t ap_limit, emu_completion_fn_t completion, void* context) override;
    errmsg_t EmuDisconnect() override;
    errmsg_t EmuTerminateServer() override;
    std::uint8_t EmuScriptLoadRunWithVarsToStringBuffer(const char* script, emu_completion_fn_t completion,
                                                        void* context, int* a, int* b, int* c, int* d) override;
    errmsg_t EmuWireReconnect(bool a, bool b) override;
    errmsg_t EmuDebugMailboxRequest(int probe, int ap, const int* request, int* response) override;
    errmsg_t EmuTAPReadIDCode(std::uint32_t* id) override;
    errmsg_t EmuQueueWrite(int port, int index, std::uint32_t value) override;
    errmsg_t EmuQueueRead(int port, int index, std::uint32_t* dest, std::uint8_t* ack, bool start_now,
                          int tag) override;
    errmsg_t EmuReadCoprocessor() override;
    errmsg_t EmuWriteCoprocessor() override;
    bool EmuTransfersPending() override { return queued_bytes != 0 || pending_reads != 0; }
    errmsg_t EmuStartTransfers(bool check_sticky) override;
    errmsg_t EmuClearErrors(std::uint8_t* summary) override;
    std::uint8_t EmuCMDwtRequest(int comparator) override;
    std::uint8_t EmuCMDwtRelease(int comparator) override;
    errmsg_t EmuRepeatWrite(unsigned count, const std::uint32_t* words) override;
    errmsg_t EmuRepeatRead(unsigned count, std::uint32_t* words) override;
    errmsg_t EmuSetTransferMode() override { return nullptr; }
    errmsg_t EmuQueueRecovery() override { return nullptr; }
    errmsg_t EmuStartTransfersWithReads(bool deliver, int count, void* context) override;
    errmsg_t EmuSetPropertyOff() override { return SetProperty1(0); }
    errmsg_t EmuSetPropertyOn() override { return SetProperty1(1); }
    errmsg_t EmuWireTimedReset(int ms) override;
    int EmuGetWireProtocol() override;
    void EmuSetWireType(int type) override { wanted_wire = type; }
    int EmuGetNumTAPs() override;
    int EmuProbeReadDiagnostics(int probe, char* text) override;
    errmsg_t EmuWireBootConfigSet(int probe, std::uint8_t value) override;
    errmsg_t EmuWireBootConfigGet(int probe, std::uint8_t* value) override;
    errmsg_t EmuWireBootConfigRead(int probe, std::uint8_t* value) override;
    errmsg_t EmuWireBootConfigApply(int probe, bool variant, std::uint8_t* value) override;
    errmsg_t EmuSetPushedValue() override { return nullptr; }
    errmsg_t EmuAccessDPorAP(int direction, int index, std::uint8_t* ack, std::uint32_t* value, int port) override;
    errmsg_t EmuSetProbeIndex() override;
    errmsg_t EmuSetCoreIndex(int core) override;
    errmsg_t EmuReadDPorAPPrivate() override;
    errmsg_t EmuMemBlock(bool write, std::uint32_t address, std::uint32_t bytes, void* data) override;

    // For the target information report: the probe's description text (firmware, serial
    // number, USB identity; empty when the probe gives none) and the wire speed in kHz (0
    // when unknown).
    errmsg_t ProbeDetails(char* description, std::size_t size, int* speed_khz);

    // Back-end members.
    bool library_missing = false;
    int handle = 0;
    int server_pid = 0;
    std::uint32_t* result_buffer = nullptr;  // RESULT_BUFFER_BYTES
    read_item_t* read_items = nullptr;       // READ_ITEMS
    std::uint32_t queued_bytes = 0;
    std::uint32_t pending_reads = 0;
    bool reads_outstanding = false;
    // Words at the start of result_buffer returned by a start without delivery and not yet
    // delivered; a later start appends behind them so every read keeps its own word.
    std::uint32_t outstanding_words = 0;
    // FAULT and WAIT acknowledges (sticky summary bits) that transfers met since the last
    // clear of the sticky errors. The probe's clear may remove the sticky bits before it
    // reads CTRL/STAT, so these keep the summary and the acknowledge code truthful.
    std::uint8_t acks_seen = 0;
    // The DP SELECT value queued in the batch not yet started (select_queued): a repeat
    // of it is not sent. Likewise the AP's TAR while no transfer of the batch moved it
    // (tar_known), with the CSW written in the batch that tells whether DRW transfers
    // move it (csw_known). All forgotten by every start, every transfer outside the
    // queue and every connect or disconnect (ForgetBatchState).
    bool select_queued = false;
    std::uint32_t select_value = 0;
    bool tar_known = false;
    std::uint32_t tar_value = 0;
    bool csw_known = false;
    std::uint32_t csw_value = 0;
    // The server may still hold entries of a failed batch: a cancel is sent before the
    // next queue or start request.
    bool cancel_owed = false;
    std::uint32_t trace_mask = 0;
    // The text of the last request the server connection failed under (server_link_text),
    // and whether the server closed that connection without answering.
    char link_error[320] = "";
    bool link_closed = false;

protected:
    void ReadTraceMask();
    bool Tracing() const { return (trace_mask & TRACE_EMU_CALLS) != 0; }
    // Null when the entry can be called; else last_error (library missing) or "Not Supported".
    errmsg_t NeedEntry(const void* entry) const;
    void Message(const char* text, int kind) const;

    errmsg_t ServerConnect(std::uint32_t ap_limit);
    errmsg_t OpenProbeCore(int probe, int core);
    // For a connect step's probe status: the link_error text when the server connection
    // failed under it (status 255, the library's errno saying how), else null.
    errmsg_t LinkFailure(int status, int why);
    bool IsLinkFailure(errmsg_t text) const { return text != nullptr && text == link_error; }
    int WireConnectOnce();
    errmsg_t WireConnect(int attempts);
    std::uint8_t RunScript(const char* path, const char* name, int a, int b, int c, int d, bool report_failure);
    bool ResolveConnectScript(const char* name, const char* folder, char* out, std::size_t size) const;
    bool ResolveRequestScript(const char* name, char* out, std::size_t size) const;
    errmsg_t DescribeProbe();

    errmsg_t StartQueued(bool check_sticky);
    // Appends one entry to the server's queue (one request); a refused entry abandons the
    // batch. A probe status.
    int QueueEntry(std::uint8_t request, std::uint32_t value);
    // Runs the server's queue; a start that fails cancels what it left queued. A probe status.
    int StartBatch(std::uint32_t* dest, unsigned expected, int* returned);
    int CancelServerQueue();
    int SettleCancel();
    void AbandonBatch();
    void ForgetBatchState();
    // True when the write changes nothing the batch has not set already (a repeat of its
    // SELECT, or of a TAR no transfer has moved since); keeps that state for what follows.
    bool RepeatsBatchState(int port, int index, std::uint32_t value);
    void NoteDrwTransfer();
    std::uint32_t ReadsExpected() const;
    errmsg_t CheckReturned(int status, unsigned expected, int returned) const;
    errmsg_t StickyCheck(int cause);
    int ClearErrorsTwice(std::uint32_t* before, std::uint32_t* after, bool retry_on_any);
    void DropBatch();
    void NoteAck(int status);
    errmsg_t RepeatTransfer(bool write, unsigned count, void* words);

    errmsg_t ReadCapabilities(std::uint8_t* flags);
    errmsg_t SwoEnable(int probe, std::uint32_t baud, std::uint8_t transport, int* actual);
    errmsg_t SwoDisable(int probe);
    errmsg_t SetProperty1(int value);
    errmsg_t BootConfig(const char* name, int probe, std::uint8_t subop, std::uint8_t* value);
};
