// The two ways a CMSIS-DAP packet travels: hidraw reports through hidapi (report ID 0 in
// front, fixed-size reads) and bulk endpoints through the USB bulk layer (short packets
// accepted). Every wait is bounded, so no exchange holds the server mutex indefinitely.
#include "source/pellow/cmsisdap_transport.h"

#include <hidapi/hidapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/rpc_wire.h"
#include "source/pellow/cmsisdap_queue.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellow/usb_bulk.h"

namespace {

bool PacketSizeFits(const t_pellow_ProbeDescriptor* desc)
{
    return desc->PacketSize != 0 && desc->PacketSize <= PELLOW_PACKET_MAX;
}

}  // namespace

const t_CmsisDapTransport CmsisDap_Transports[2] = {
    {ProbeCMSISDAP_HidRead, ProbeCMSISDAP_HidWrite, ProbeCMSISDAP_HidReadWithin},
    {ProbeCMSISDAP_BulkRead, ProbeCMSISDAP_BulkWrite, ProbeCMSISDAP_BulkReadWithin},
};

const t_CmsisDapTransport* CmsisDap_TransportFor(std::uint32_t transport)
{
    return &CmsisDap_Transports[transport == CMSISDAP_TRANSPORT_BULK ? 1 : 0];
}

std::uint8_t ProbeCMSISDAP_HidWrite(t_pellow_ProbeDescriptor* desc)
{
    auto* dev = static_cast<hid_device*>(desc->DeviceHandle);
    if (!dev || !PacketSizeFits(desc))
        return STATUS_HWIF_TRANSFER_ERROR;
    desc->TxPacket[0] = 0;  // report ID
    int n = hid_write(dev, desc->TxPacket, desc->PacketSize + 1);
    return n == static_cast<int>(desc->PacketSize + 1) ? STATUS_OK : STATUS_HWIF_TRANSFER_ERROR;
}

std::uint8_t ProbeCMSISDAP_HidRead(t_pellow_ProbeDescriptor* desc, std::uint32_t* received)
{
    return ProbeCMSISDAP_HidReadWithin(desc, received, CmsisDap_ReadTimeoutMs);
}

std::uint8_t ProbeCMSISDAP_HidReadWithin(t_pellow_ProbeDescriptor* desc, std::uint32_t* received, unsigned timeout_ms)
{
    auto* dev = static_cast<hid_device*>(desc->DeviceHandle);
    if (received)
        *received = 0;
    if (!dev || !PacketSizeFits(desc))
        return STATUS_HWIF_TRANSFER_ERROR;
    int n = hid_read_timeout(dev, desc->RxPacket, desc->PacketSize, static_cast<int>(timeout_ms));
    if (n != static_cast<int>(desc->PacketSize))
        return STATUS_HWIF_TRANSFER_ERROR;
    if (received)
        *received = desc->PacketSize;
    return STATUS_OK;
}

std::uint8_t ProbeCMSISDAP_BulkWrite(t_pellow_ProbeDescriptor* desc)
{
    auto* dev = static_cast<t_UsbBulkDevice*>(desc->DeviceHandle);
    if (!dev || !PacketSizeFits(desc))
        return STATUS_HWIF_TRANSFER_ERROR;
    int n = UsbBulk_Write(dev, desc->TxPacket + 1, desc->PacketSize);
    return n == static_cast<int>(desc->PacketSize) ? STATUS_OK : STATUS_HWIF_TRANSFER_ERROR;
}

std::uint8_t ProbeCMSISDAP_BulkRead(t_pellow_ProbeDescriptor* desc, std::uint32_t* received)
{
    return ProbeCMSISDAP_BulkReadWithin(desc, received, CmsisDap_ReadTimeoutMs);
}

std::uint8_t ProbeCMSISDAP_BulkReadWithin(t_pellow_ProbeDescriptor* desc, std::uint32_t* received, unsigned timeout_ms)
{
    auto* dev = static_cast<t_UsbBulkDevice*>(desc->DeviceHandle);
    if (received)
        *received = 0;
    if (!dev || !PacketSizeFits(desc))
        return STATUS_HWIF_TRANSFER_ERROR;
    // libusb reads 0 as "no time-out": the shortest wait it knows stands for "only what is there".
    int n = UsbBulk_Read(dev, desc->RxPacket, desc->PacketSize, timeout_ms != 0 ? timeout_ms : 1);
    if (n <= 0 || n > static_cast<int>(desc->PacketSize))
        return STATUS_HWIF_TRANSFER_ERROR;
    // A short packet is a whole response; what follows it in the buffer is not the probe's.
    std::memset(desc->RxPacket + n, 0, desc->PacketSize - static_cast<std::uint32_t>(n));
    if (received)
        *received = static_cast<std::uint32_t>(n);
    return STATUS_OK;
}

const t_CmsisDapTransport* CmsisDap_OpsOf(const t_pellow_ProbeDescriptor* desc)
{
    const auto* ops = static_cast<const t_CmsisDapTransport*>(desc->TransportOps);
    return ops ? ops : CmsisDap_TransportFor(desc->Transport);
}

std::uint8_t Link_Resync(t_pellow_ProbeDescriptor* desc, const t_CmsisDapTransport* ops, const t_LinkMarker& marker,
                         unsigned reply_timeout_ms, std::uint32_t owed)
{
    using Clock = std::chrono::steady_clock;
    // Stale replies come one per command that went unanswered; a probe that keeps sending
    // more than this is not a probe in step with anyone.
    constexpr int kMaxDrained = 64;
    constexpr unsigned kDrainMs = 20;
    constexpr int kMarkerAttempts = 2;
    if (!desc->IsOpen)
        return PROBE_TERMINATED;  // closed by an earlier failed recovery
    if (PacketSizeFits(desc) && marker.length <= desc->PacketSize) {
        int drained = 0;
        // A probe whose request buffers all hold replies nobody read takes no further
        // command: its OUT is refused until the write times out. While that many replies
        // may still be owed (one of them late, the others queued behind it), each gets the
        // whole reply time before the marker goes out.
        const std::uint32_t buffers = desc->PacketCount > 1 ? desc->PacketCount : 1;
        std::uint32_t unread = owed;
        for (int attempt = 0; attempt < kMarkerAttempts && drained <= kMaxDrained; ++attempt) {
            std::uint32_t got = 0;
            if (ops->read_within) {
                while (unread >= buffers && drained <= kMaxDrained &&
                       ops->read_within(desc, &got, reply_timeout_ms) == STATUS_OK) {
                    ++drained;
                    --unread;
                }
                while (drained <= kMaxDrained && ops->read_within(desc, &got, kDrainMs) == STATUS_OK)
                    ++drained;
            }
            std::memset(desc->TxPacket, 0, desc->PacketSize + 1);
            std::memcpy(desc->TxPacket + 1, marker.command, marker.length);
            if (ops->write(desc) != STATUS_OK) {
                // Refused: the probe still holds replies. The next attempt waits for them.
                unread = buffers;
                continue;
            }
            const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(reply_timeout_ms);
            for (;;) {
                const Clock::time_point now = Clock::now();
                if (now >= deadline || drained > kMaxDrained)
                    break;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
                std::uint8_t st = ops->read_within ? ops->read_within(desc, &got, static_cast<unsigned>(left) + 1)
                                                   : ops->read(desc, &got);
                if (st != STATUS_OK) {
                    if (!ops->read_within)
                        break;
                    continue;  // a short or broken report: keep waiting for the marker
                }
                if (got >= 1 && desc->RxPacket[0] == marker.echo) {
                    // In step again: whatever still trickles in after the marker is stale too.
                    if (ops->read_within) {
                        std::uint32_t extra = 0;
                        while (drained <= kMaxDrained && ops->read_within(desc, &extra, 0) == STATUS_OK)
                            ++drained;
                    }
                    return STATUS_OK;
                }
                ++drained;
            }
        }
    }
    std::fprintf(stderr, "Ws: server - probe %u does not answer in step; closed\n", desc->ProbeIndex);
    pellow_ProbeLinkLost(desc);
    return PROBE_TERMINATED;
}

std::uint8_t CmsisDap_Resync(t_pellow_ProbeDescriptor* desc, std::uint32_t owed)
{
    static const std::uint8_t kInfoPacketCount[2] = {0x00, 0xFE};  // DAP_Info, packet count
    CmsisDap_ForgetSelects(desc);
    return Link_Resync(desc, CmsisDap_OpsOf(desc), {kInfoPacketCount, 2, 0x00}, CmsisDap_ReadTimeoutMs, owed);
}

std::uint8_t CmsisDap_Transaction(t_pellow_ProbeDescriptor* desc, std::uint32_t* received)
{
    if (received)
        *received = 0;
    if (!PacketSizeFits(desc))
        return STATUS_API_FATAL_ERROR;
    const t_CmsisDapTransport* ops = CmsisDap_OpsOf(desc);
    std::uint8_t st = ops->write(desc);
    if (st != STATUS_OK)
        return st;
    std::uint32_t got = 0;
    st = ops->read(desc, &got);
    if (st != STATUS_OK)
        return st;
    if (got > desc->PacketSize)
        return STATUS_HWIF_TRANSFER_ERROR;
    if (received)
        *received = got;
    return STATUS_OK;
}
