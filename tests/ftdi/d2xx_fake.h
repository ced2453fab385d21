// In-process stand-in for the D2XX-style driver library: its 17 entry points record every
// call and every written byte, and answer from scripted reply bytes, queue counts,
// statuses and node lists. Installed into a driver object's entry table, it lets a test
// compare the exact MPSSE byte stream an operation produces without any device.
#pragma once
#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/d2xx_api.h"
#include "source/pellow/ftdi.h"

class D2xxFake {
public:
    // Entry points in table order (index into status[] and counts[]).
    enum Entry {
        OpenEx, Close, Read, Write, ResetDevice, Purge, SetTimeouts, GetQueueStatus, GetStatus,
        CreateDeviceInfoList, GetDeviceInfoList, SetLatencyTimer, SetBitMode, GetBitMode,
        SetUSBParameters, SetVIDPID, GetVIDPID, EntryCount
    };

    // ---- what the code under test did ----
    std::vector<std::uint8_t> written;                 // every Write, concatenated
    std::vector<std::vector<std::uint8_t>> writes;     // each Write on its own
    std::vector<std::string> calls;                    // entry-point names in call order
    int counts[EntryCount] = {};
    std::string opened_serial;                         // OpenEx argument
    std::uint32_t list_room = 0;                       // room passed to the last GetDeviceInfoList
    std::uint32_t vid = 0, pid = 0;                    // last SetVIDPID
    std::uint8_t bitmode_mask = 0, bitmode_mode = 0;   // last SetBitMode
    std::uint32_t purge_mask = 0, read_timeout = 0, write_timeout = 0;

    // ---- what it answers ----
    std::deque<std::uint8_t> rx;                       // bytes Read serves, in order
    std::vector<d2xx_node_t> nodes;                    // the device list
    d2xx_status_t status[EntryCount] = {};             // status each entry point returns
    std::uint32_t write_limit = UINT32_MAX;            // most bytes one Write accepts
    std::uint32_t read_limit = UINT32_MAX;             // most bytes one Read gives
    long queue_override = -1;                          // GetQueueStatus answer instead of rx.size()
    // Called after each accepted Write with its bytes (may push replies into rx).
    std::function<void(const std::vector<std::uint8_t>&)> on_write;
    d2xx_handle_t handle = reinterpret_cast<d2xx_handle_t>(static_cast<std::uintptr_t>(0x5EED0));

    D2xxFake() { current() = this; }
    ~D2xxFake() { current() = nullptr; }
    D2xxFake(const D2xxFake&) = delete;
    D2xxFake& operator=(const D2xxFake&) = delete;

    static D2xxFake*& current() {
        static D2xxFake* c = nullptr;
        return c;
    }

    // Points every entry of the driver object at this fake and marks it loaded.
    void Install(Ftdi_driver& drv, std::uint32_t kind = 1) {
        t_D2xxEntryTable& t = drv.api;
        t.OpenEx = &f_OpenEx;
        t.Close = &f_Close;
        t.Read = &f_Read;
        t.Write = &f_Write;
        t.ResetDevice = &f_ResetDevice;
        t.Purge = &f_Purge;
        t.SetTimeouts = &f_SetTimeouts;
        t.GetQueueStatus = &f_GetQueueStatus;
        t.GetStatus = &f_GetStatus;
        t.CreateDeviceInfoList = &f_CreateDeviceInfoList;
        t.GetDeviceInfoList = &f_GetDeviceInfoList;
        t.SetLatencyTimer = &f_SetLatencyTimer;
        t.SetBitMode = &f_SetBitMode;
        t.GetBitMode = &f_GetBitMode;
        t.SetUSBParameters = &f_SetUSBParameters;
        t.SetVIDPID = &f_SetVIDPID;
        t.GetVIDPID = &f_GetVIDPID;
        if (!drv.library) drv.library = dlopen(nullptr, RTLD_LAZY);  // any handle the unload may close
        drv.loaded = 1;
        drv.kind = kind;
    }

    // A node as the library would fill it; serial and description are copied without
    // their terminator when they fill the field.
    static d2xx_node_t Node(std::uint32_t type, std::uint16_t vid, std::uint16_t pid, const char* serial,
                            const char* description = "", std::uint32_t loc = 0) {
        d2xx_node_t n{};
        n.type = type;
        n.id = (std::uint32_t{vid} << 16) | pid;
        n.loc_id = loc;
        std::memcpy(n.serial, serial, std::min(std::strlen(serial), sizeof n.serial));
        std::memcpy(n.description, description, std::min(std::strlen(description), sizeof n.description));
        return n;
    }

    void Reply(std::initializer_list<std::uint8_t> bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }
    void Reply(const std::vector<std::uint8_t>& bytes) { rx.insert(rx.end(), bytes.begin(), bytes.end()); }
    void ClearWrites() {
        written.clear();
        writes.clear();
    }

private:
    static D2xxFake& F() { return *current(); }
    d2xx_status_t Note(Entry e) {
        ++counts[e];
        calls.emplace_back(kD2xxEntryNames[e]);
        return status[e];
    }

    static d2xx_status_t f_OpenEx(void* arg, std::uint32_t, d2xx_handle_t* out) {
        if (d2xx_status_t s = F().Note(OpenEx)) return s;
        F().opened_serial = static_cast<const char*>(arg);
        *out = F().handle;
        return 0;
    }
    static d2xx_status_t f_Close(d2xx_handle_t) { return F().Note(Close); }
    static d2xx_status_t f_Read(d2xx_handle_t, void* buf, std::uint32_t count, std::uint32_t* got) {
        *got = 0;
        if (d2xx_status_t s = F().Note(Read)) return s;
        std::uint32_t n = std::min<std::uint32_t>({count, F().read_limit, static_cast<std::uint32_t>(F().rx.size())});
        auto* out = static_cast<std::uint8_t*>(buf);
        for (std::uint32_t i = 0; i < n; ++i) {
            out[i] = F().rx.front();
            F().rx.pop_front();
        }
        *got = n;
        return 0;
    }
    static d2xx_status_t f_Write(d2xx_handle_t, const void* buf, std::uint32_t count, std::uint32_t* put) {
        *put = 0;
        if (d2xx_status_t s = F().Note(Write)) return s;
        std::uint32_t n = std::min(count, F().write_limit);
        const auto* in = static_cast<const std::uint8_t*>(buf);
        std::vector<std::uint8_t> w(in, in + n);
        F().written.insert(F().written.end(), w.begin(), w.end());
        F().writes.push_back(w);
        *put = n;
        if (F().on_write) F().on_write(w);
        return 0;
    }
    static d2xx_status_t f_ResetDevice(d2xx_handle_t) { return F().Note(ResetDevice); }
    static d2xx_status_t f_Purge(d2xx_handle_t, std::uint32_t mask) {
        F().purge_mask = mask;
        return F().Note(Purge);
    }
    static d2xx_status_t f_SetTimeouts(d2xx_handle_t, std::uint32_t r, std::uint32_t w) {
        F().read_timeout = r;
        F().write_timeout = w;
        return F().Note(SetTimeouts);
    }
    static d2xx_status_t f_GetQueueStatus(d2xx_handle_t, std::uint32_t* q) {
        *q = 0;
        if (d2xx_status_t s = F().Note(GetQueueStatus)) return s;
        *q = F().queue_override >= 0 ? static_cast<std::uint32_t>(F().queue_override)
                                     : static_cast<std::uint32_t>(F().rx.size());
        return 0;
    }
    static d2xx_status_t f_GetStatus(d2xx_handle_t, std::uint32_t* rxq, std::uint32_t* txq, std::uint32_t* ev) {
        *rxq = static_cast<std::uint32_t>(F().rx.size());
        *txq = 0;
        *ev = 0;
        return F().Note(GetStatus);
    }
    static d2xx_status_t f_CreateDeviceInfoList(std::uint32_t* n) {
        *n = 0;
        if (d2xx_status_t s = F().Note(CreateDeviceInfoList)) return s;
        *n = static_cast<std::uint32_t>(F().nodes.size());
        return 0;
    }
    static d2xx_status_t f_GetDeviceInfoList(d2xx_node_t* out, std::uint32_t* n) {
        F().list_room = *n;
        if (d2xx_status_t s = F().Note(GetDeviceInfoList)) return s;
        std::uint32_t k = std::min<std::uint32_t>(*n, static_cast<std::uint32_t>(F().nodes.size()));
        for (std::uint32_t i = 0; i < k; ++i) out[i] = F().nodes[i];
        *n = k;
        return 0;
    }
    static d2xx_status_t f_SetLatencyTimer(d2xx_handle_t, std::uint8_t) { return F().Note(SetLatencyTimer); }
    static d2xx_status_t f_SetBitMode(d2xx_handle_t, std::uint8_t mask, std::uint8_t mode) {
        F().bitmode_mask = mask;
        F().bitmode_mode = mode;
        return F().Note(SetBitMode);
    }
    static d2xx_status_t f_GetBitMode(d2xx_handle_t, std::uint8_t* m) {
        *m = F().bitmode_mode;
        return F().Note(GetBitMode);
    }
    static d2xx_status_t f_SetUSBParameters(d2xx_handle_t, std::uint32_t, std::uint32_t) {
        return F().Note(SetUSBParameters);
    }
    static d2xx_status_t f_SetVIDPID(std::uint32_t v, std::uint32_t p) {
        F().vid = v;
        F().pid = p;
        return F().Note(SetVIDPID);
    }
    static d2xx_status_t f_GetVIDPID(std::uint32_t* v, std::uint32_t* p) {
        *v = F().vid;
        *p = F().pid;
        return F().Note(GetVIDPID);
    }
};

// A driver object with the fake installed, its device list scanned for one VID:PID, and a
// descriptor for probe index `probe` on node `node`, open on the fake's handle.
struct FtdiBench {
    D2xxFake fake;
    std::unique_ptr<Ftdi_driver> drv = std::make_unique<Ftdi_driver>();
    std::unique_ptr<t_pellow_ProbeDescriptor> desc = std::make_unique<t_pellow_ProbeDescriptor>();

    explicit FtdiBench(std::uint32_t type = D2XX_TYPE_2232H, std::uint16_t vid = 0x0403, std::uint16_t pid = 0x6010,
                       int wire = 2) {
        fake.Install(*drv);
        fake.nodes.push_back(D2xxFake::Node(type, vid, pid, "FT01A", "Dual RS232-HS A", 0x11));
        int count = 0;
        drv->Scan_Bus(vid, pid, &count, 0);
        drv->probe_count = count;
        *desc = t_pellow_ProbeDescriptor{};
        desc->DriverLink = drv.get();
        desc->ProbeIndex = 1;
        desc->DeviceIndex = 0;
        desc->DeviceHandle = fake.handle;
        desc->IsOpen = 1;
        desc->ProbeType = 1;
        desc->VID = vid;
        desc->PID = pid;
        desc->WireProtocol = wire;
        desc->WireConnected = 1;
        fake.calls.clear();
    }
    Ftdi_instance& rec() { return drv->records[0]; }
    t_pellow_ProbeDescriptor* d() { return desc.get(); }
};
