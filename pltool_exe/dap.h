// pltool's DAP access layer: one access state per (probe, AP bus) pair, memory accesses
// turned into DP SELECT / MEM-AP CSW, TAR and DRW register accesses sent to the probe
// server immediately or queued there, queued reads completed in queueing order, the CSW
// "Prot" bits per AP number, nested server locks, and block transfers split at the MEM-AP
// auto-increment boundary. The `bus` and `rom` directories reach the target through it.
#pragma once

#include <cstdint>

// Completion of a read: (user data, words or none, count, status). Called exactly once per
// read; the callback owns and releases its user data.
typedef void (*dap_read_cb)(void* user, const std::uint32_t* words, int count, int status);

constexpr int DAP_STATES_MAX = 16;
constexpr int DAP_READS_MAX = 1024;
constexpr int DAP_AP_COUNT = 256;
constexpr std::uint8_t DAP_PROT_DEFAULT = 0x6F;

// Register codes of DP/AP requests: bit 0 AP, bit 1 read, bits 2-3 address bits 3:2.
enum dap_reg_code : std::uint32_t {
    DAP_SELECT_W = 0x08,
    DAP_CSW_W = 0x01,
    DAP_TAR_W = 0x05,
    DAP_DRW_W = 0x0D,
    DAP_DRW_R = 0x0F,
};

// AP register 62 is BASE (offset 0xF8).
constexpr int DAP_AP_REG_BASE = 62;

struct dap_read_t {
    const char* kind;       // "mem" or "AP"
    std::uint32_t address;  // memory address or AP register number
    int words;              // 1 for every read this layer queues
    dap_read_cb callback;   // or none
    void* user;
    std::uint32_t value;    // the completion word, taken from the reply before any callback runs
    bool completed;         // a completion word arrived for it
};

struct dap_state_t {
    int index;
    int probe;
    int apbus;
    int read_count;  // entries in use, including those being completed
    dap_read_t reads[DAP_READS_MAX];
    std::uint32_t queued_reads;
    std::uint32_t queued_writes;
    int lock_depth;
    bool queueing_allowed;
    std::uint8_t prot[DAP_AP_COUNT];
    // Completion runs hand their entries out while callbacks may queue new reads (and even
    // start them): entries below read_base belong to a run in progress, and the list is
    // compacted when the outermost run ends.
    int read_base;
    int delivering;
};

// The layer.
void dap_init();   // empties the state table, trace off
void dap_reset();  // empties the state table; nothing is sent, nothing completed
void dap_set_verbose(bool on);
bool dap_verbose();
int dap_state_count();

// Register requests (256 without a connection).
int dap_write(int probe, int apbus, std::uint32_t code, std::uint32_t value);
int dap_qwrite(int probe, int apbus, std::uint32_t code, std::uint32_t value);
int dap_get_num_reads(int probe, int apbus, int* n);
int dap_get_num_writes(int probe, int apbus, int* n);

// States and settings.
int dap_state_get(dap_state_t** out, int probe, int apbus);
int dap_prot_get(dap_state_t* st, int apbus, std::uint32_t* bits);
int dap_prot_set(dap_state_t* st, int apbus, std::uint32_t value);
bool dap_packed_supported(dap_state_t* st);
int dap_lock(dap_state_t* st, int core);
int dap_unlock(dap_state_t* st, int core);

// Memory and AP access on a state (null state: 258). size: 0 byte, 1 halfword, 2 word.
int dap_mem_write(dap_state_t* st, int apbus, int size, std::uint32_t address, std::uint32_t value);
int dap_mem_qwrite(dap_state_t* st, int apbus, int size, std::uint32_t address, std::uint32_t value);
int dap_mem_read(dap_state_t* st, int apbus, int size, std::uint32_t address, dap_read_cb cb, void* user);
int dap_mem_qread(dap_state_t* st, int apbus, int size, std::uint32_t address, dap_read_cb cb, void* user);
int dap_ap_read(dap_state_t* st, int apbus, int reg, std::uint32_t* value);
int dap_ap_qread(dap_state_t* st, int apbus, int reg, dap_read_cb cb, void* user);
int dap_ap_qread_u32(dap_state_t* st, int apbus, int reg, std::uint32_t* dest);
int dap_ap_qwrite(dap_state_t* st, int apbus, int reg, std::uint32_t value);
int dap_mem_write_block(dap_state_t* st, int apbus, int size, std::uint32_t count, std::uint32_t address,
                        const void* data);
int dap_mem_read_block(dap_state_t* st, int apbus, int size, std::uint32_t count, std::uint32_t address,
                       void* dest);
int dap_start(dap_state_t* st, int apbus);
int dap_cancel(dap_state_t* st, int apbus, int rc);

// The same keyed by (probe, apbus), the width fixed.
int dap_mem_write32(int probe, int apbus, std::uint32_t address, std::uint32_t value);
int dap_mem_write16(int probe, int apbus, std::uint32_t address, std::uint32_t value);
int dap_mem_write8(int probe, int apbus, std::uint32_t address, std::uint32_t value);
int dap_mem_qwrite32(int probe, int apbus, std::uint32_t address, std::uint32_t value);
int dap_mem_qwrite16(int probe, int apbus, std::uint32_t address, std::uint32_t value);
int dap_mem_qwrite8(int probe, int apbus, std::uint32_t address, std::uint32_t value);
int dap_mem_qread32(int probe, int apbus, std::uint32_t address, dap_read_cb cb, void* user);
int dap_mem_qread16(int probe, int apbus, std::uint32_t address, dap_read_cb cb, void* user);
int dap_mem_qread8(int probe, int apbus, std::uint32_t address, dap_read_cb cb, void* user);
int dap_mem_qread32_into(int probe, int apbus, std::uint32_t address, std::uint32_t* dest);
int dap_mem_qread16_into(int probe, int apbus, std::uint32_t address, std::uint16_t* dest);
int dap_mem_qread8_into(int probe, int apbus, std::uint32_t address, std::uint8_t* dest);
int dap_mem_write_block32(int probe, int apbus, std::uint32_t address, std::uint32_t count, const void* data);
int dap_mem_write_block16(int probe, int apbus, std::uint32_t address, std::uint32_t count, const void* data);
int dap_mem_write_block8(int probe, int apbus, std::uint32_t address, std::uint32_t count, const void* data);
int dap_mem_read_block32(int probe, int apbus, std::uint32_t address, std::uint32_t count, void* dest);
int dap_mem_read_block16(int probe, int apbus, std::uint32_t address, std::uint32_t count, void* dest);
int dap_mem_read_block8(int probe, int apbus, std::uint32_t address, std::uint32_t count, void* dest);
