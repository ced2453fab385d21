// USB hot-plug handling of the probe server. The main thread runs libusb's event loop and
// records arrivals and departures of devices the probe table lists; a notification thread
// prints the news and re-enumerates the probes under the server mutex, never inside the
// libusb callback itself.
#include <libusb.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "../pellow/pellow_registry.h"
#include "common/sleep.h"
#include "server.h"
#include "server_lock.h"

namespace {

// Libusb calls Server_HotplugCallback from the event loop in Server_HotplugLoop; it updates
// g_devices and hands the rest to post. The text and bits that post leaves under g_notify_mutex
// are taken by thread_Notify, which does the slow work. g_devices and g_attached have no lock,
// because the main thread alone touches them. Shutdown runs in a fixed order: callbacks are
// deregistered, the stop bit is raised, the thread is joined, device references are dropped and
// the context is closed.
constexpr int kMaxRows = 64;
constexpr int kNotifyArrived = 1, kNotifyLeft = 2, kNotifyStop = 8;

struct DeviceRecord {
    // Null marks a free record. A non-null pointer holds a libusb reference, given back on
    // departure or at the end of the loop.
    libusb_device* device;
    std::uint16_t vid;
    std::uint16_t pid;
    std::uint8_t bus;
    std::uint8_t address;
};

DeviceRecord g_devices[kMaxRows];
libusb_hotplug_callback_handle g_callbacks[kMaxRows];
// Uses the same index as g_callbacks and the probe-table rows. It stays false for a repeated row
// or a failed registration, whose handle must not be deregistered.
bool g_callback_valid[kMaxRows];
int g_num_records = 0;  // N: the number of probe-table rows
int g_attached = 0;

std::mutex g_notify_mutex;
std::condition_variable g_notify_cv;
// Pending kNotify bits, guarded by g_notify_mutex like the text below.
int g_notify_word = 0;
std::string g_notify_text;  // messages waiting for the server mutex

// Hot-plug loop messages go through the command-language output, under the server mutex.
void print_locked(const char* text) {
    Server_LockGuard hold;
    Script_Print("%s", text);
    std::fflush(stdout);
}

// Called from the libusb callback: queue a message and raise notify bits.
void post(const std::string& text, int bits) {
    {
        std::lock_guard<std::mutex> lk(g_notify_mutex);
        g_notify_text += text;
        // Bits are merged, not counted: an arrival (1) and a departure (2) posted before the
        // thread wakes leave 3 and cost one re-enumeration, while both messages are kept in the
        // text.
        g_notify_word |= bits;
    }
    g_notify_cv.notify_all();
}

std::string format_event(const char* what, const DeviceRecord& r) {
    char line[96];
    // With the two event names passed here the result is 47 characters, for example "DEVICE ATTACH
    // 12AB:00CD Bus: 003 Device: 012" between its two newlines, so nothing is cut.
    std::snprintf(line, sizeof line, "\n%s  %04X:%04X Bus: %03d Device: %03d\n", what, r.vid, r.pid, r.bus, r.address);
    return line;
}

int LIBUSB_CALL Server_HotplugCallback(libusb_context*, libusb_device* device, libusb_hotplug_event event, void*) {
    // Zeroed so that a failed descriptor read gives 0000:0000 rather than stray values.
    libusb_device_descriptor desc{};
    bool have_desc = libusb_get_device_descriptor(device, &desc) == 0;
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        DeviceRecord* rec = nullptr;
        for (int i = 0; i < g_num_records && !rec; ++i)
            if (!g_devices[i].device) rec = &g_devices[i];
        DeviceRecord local{device, desc.idVendor, desc.idProduct, 0, 0};
        if (rec) {
            *rec = local;
            // The reference keeps the pointer valid while it is recorded. Without it libusb could
            // free the device and reuse its address, and a later departure could match the wrong
            // record.
            libusb_ref_device(device);
        }
        if (!have_desc) {
            // With no bits set the thread prints the text but does not re-enumerate the probes.
            post("Could not open USB device\n", 0);
            return 0;
        }
        DeviceRecord& r = rec ? *rec : local;  // no free record: report only
        r.bus = libusb_get_bus_number(device);
        r.address = libusb_get_device_address(device);
        if (rec) ++g_attached;
        post(format_event("DEVICE ATTACH", r), kNotifyArrived);
    } else if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT) {
        DeviceRecord* rec = nullptr;
        // Records are matched by device pointer, which works because the recorded reference kept
        // that object alive.
        for (int i = 0; i < g_num_records && !rec; ++i)
            if (g_devices[i].device == device) rec = &g_devices[i];
        // An unrecorded device is described from a local record; no live record changes.
        DeviceRecord local{device, desc.idVendor, desc.idProduct, 0, 0};
        DeviceRecord& r = rec ? *rec : local;
        r.bus = libusb_get_bus_number(device);
        r.address = libusb_get_device_address(device);
        post(format_event("DEVICE DETACH", r), kNotifyLeft);
        if (rec) {
            // Comes after the bus number and address were read, since this may be the last
            // reference to the device.
            libusb_unref_device(rec->device);
            if (g_attached > 0) --g_attached;
            *rec = DeviceRecord{};
        }
    } else {
        char line[48];
        std::snprintf(line, sizeof line, "Unhandled event %d\n", static_cast<int>(event));
        post(line, 0);
    }
    return 0;
}

}  // namespace

void* thread_Notify(void*) {
    for (;;) {
        int bits;
        std::string text;
        {
            std::unique_lock<std::mutex> lk(g_notify_mutex);
            // The condition is tested before sleeping, so news posted before the thread gets here
            // is not missed. Text alone also wakes it, as some messages come with no bits.
            g_notify_cv.wait(lk, [] { return (g_notify_word & 0xF) != 0 || !g_notify_text.empty(); });
            bits = g_notify_word;
            // Read and cleared under one hold of the mutex, so a bit raised afterwards stays set
            // for the next round.
            g_notify_word &= ~0xF;
            // The local string is empty, so the swap also empties the shared text and the wait
            // condition turns false.
            text.swap(g_notify_text);
        }
        if (!text.empty() || (bits & (kNotifyArrived | kNotifyLeft))) {
            // The notify mutex is already released here. Waiting for the server mutex behind a
            // long command therefore doesn't block the callback in post.
            Server_LockGuard hold;
            if (!text.empty()) Script_Print("%s", text.c_str());
            std::fflush(stdout);
            if (bits & (kNotifyArrived | kNotifyLeft)) {
                pellow_ProbeEnumerate(nullptr, nullptr);
                // A probe that went away took its sessions' connections along.
                Server_RpcForgetClosedProbes();
            }
        }
        // Tested last, so messages that arrived together with the stop bit are still printed.
        if (bits & kNotifyStop) break;
    }
    return nullptr;
}

void Server_HotplugLoop() {
    std::memset(g_devices, 0, sizeof g_devices);
    std::memset(g_callback_valid, 0, sizeof g_callback_valid);
    g_attached = 0;
    const t_USBVIDPID* rows = nullptr;
    int n = pellow_GetProbeTable(&rows);
    if (n <= 0) {
        print_locked("Hot-plug notification is off. No probetable.csv entries.\n");
        return;
    }
    // The record and callback arrays are indexed by row, so more than 64 rows would run past their
    // ends.
    if (n > kMaxRows) {
        print_locked("Too many probetable.csv entries.\n");
        return;
    }
    g_num_records = n;
    libusb_context* ctx = nullptr;
    int rc = libusb_init(&ctx);
    if (rc != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "couldn't initialize libusb - %d\n", rc);
        print_locked(line);
        return;
    }

    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        {
            // Done before the thread exists, so it cannot act on bits or text left from before.
            std::lock_guard<std::mutex> lk(g_notify_mutex);
            g_notify_word = 0;
            g_notify_text.clear();
        }
        pthread_t notify;
        int e = pthread_create(&notify, nullptr, thread_Notify, nullptr);
        if (e != 0) {
            char line[64];
            std::snprintf(line, sizeof line, "couldn't create thread_Notify - %d\n", e);
            print_locked(line);
            libusb_exit(ctx);
            return;
        }
        sleep_ms(50);
        for (int i = 0; i < n; ++i) {
            bool repeated = false;
            // Two callbacks for one VID:PID would handle each event twice. If rows 0 and 3 are
            // equal, row 3 is skipped and its valid flag stays false.
            for (int j = 0; j < i && !repeated; ++j) repeated = rows[j].VID == rows[i].VID && rows[j].PID == rows[i].PID;
            if (repeated) continue;
            // No enumerate flag is passed, so devices already plugged in cause no arrival event.
            // When one of them leaves, the callback finds no record and uses its local one.
            int r = libusb_hotplug_register_callback(
                ctx, static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                static_cast<libusb_hotplug_flag>(0), rows[i].VID, rows[i].PID, LIBUSB_HOTPLUG_MATCH_ANY,
                Server_HotplugCallback, nullptr, &g_callbacks[i]);
            g_callback_valid[i] = r == LIBUSB_SUCCESS;
        }
        g_Server_HotplugActive = 1;
        while (g_Server_Running.load()) {
            // 50000 microseconds: with no USB traffic the loop still looks at g_Server_Running
            // about every 50 ms.
            timeval tv{0, 50000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
        for (int i = 0; i < n; ++i)
            if (g_callback_valid[i]) libusb_hotplug_deregister_callback(ctx, g_callbacks[i]);
        g_Server_HotplugActive = 0;
        {
            std::lock_guard<std::mutex> lk(g_notify_mutex);
            // Set after the callbacks are gone, so no later event can post to a thread that is
            // ending.
            g_notify_word |= kNotifyStop;
        }
        g_notify_cv.notify_all();
        pthread_join(notify, nullptr);
    } else {
        // Server_Main goes on to its clean-up as soon as this function returns, so the main thread
        // has to wait here even without hot-plug support.
        print_locked("No hot-plug notification capability.\n");
        g_Server_HotplugActive = 0;
        while (g_Server_Running.load()) sleep_ms(500);
    }
    // Devices still attached at the stop hold references, which must be dropped before the context
    // is closed.
    for (DeviceRecord& r : g_devices) {
        if (r.device) libusb_unref_device(r.device);
        r = DeviceRecord{};
    }
    libusb_exit(ctx);
}
