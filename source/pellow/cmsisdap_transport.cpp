// The two ways a CMSIS-DAP packet travels: hidraw reports through hidapi (report ID 0 in
// front, fixed-size reads) and bulk endpoints through the USB bulk layer (short packets
// accepted). Every wait is bounded, so no exchange holds the server mutex indefinitely.
#include "source/pellow/cmsisdap_transport.h"

#include <hidapi/hidapi.h>

#include <cstring>

#include "common/rpc_wire.h"
#include "source/pellow/pellow_registry.h"
#include "source/pellow/usb_bulk.h"

namespace {

bool PacketSizeFits(const t_pellow_ProbeDescriptor* desc)
{
    return desc->PacketSize != 0 && desc->PacketSize <= PELLOW_PACKET_MAX;
}

}  // namespace

const t_CmsisDapTransport CmsisDap_Transports[2] = {
    {ProbeCMSISDAP_HidRead, ProbeCMSISDAP_HidWrite},
    {ProbeCMSISDAP_BulkRead, ProbeCMSISDAP_BulkWrite},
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
    auto* dev = static_cast<hid_device*>(desc->DeviceHandle);
    if (received)
        *received = 0;
    if (!dev || !PacketSizeFits(desc))
        return STATUS_HWIF_TRANSFER_ERROR;
    int n = hid_read_timeout(dev, desc->RxPacket, desc->PacketSize, static_cast<int>(CmsisDap_ReadTimeoutMs));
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
    auto* dev = static_cast<t_UsbBulkDevice*>(desc->DeviceHandle);
    if (received)
        *received = 0;
    if (!dev || !PacketSizeFits(desc))
        return STATUS_HWIF_TRANSFER_ERROR;
    int n = UsbBulk_Read(dev, desc->RxPacket, desc->PacketSize, CmsisDap_ReadTimeoutMs);
    if (n <= 0 || n > static_cast<int>(desc->PacketSize))
        return STATUS_HWIF_TRANSFER_ERROR;
    // A short packet is a whole response; what follows it in the buffer is not the probe's.
    std::memset(desc->RxPacket + n, 0, desc->PacketSize - static_cast<std::uint32_t>(n));
    if (received)
        *received = static_cast<std::uint32_t>(n);
    return STATUS_OK;
}

std::uint8_t CmsisDap_Transaction(t_pellow_ProbeDescriptor* desc, std::uint32_t* received)
{
    if (received)
        *received = 0;
    if (!PacketSizeFits(desc))
        return STATUS_API_FATAL_ERROR;
    const auto* ops = static_cast<const t_CmsisDapTransport*>(desc->TransportOps);
    if (!ops)
        ops = CmsisDap_TransportFor(desc->Transport);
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
