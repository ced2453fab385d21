// How one CMSIS-DAP command is exchanged with a probe of kind 4: a transport table with a
// hidraw entry (hidapi) and a USB bulk entry (usb_bulk.h), and the single write-then-read
// transaction every command of the driver goes through.
#pragma once
#include <cstdint>

struct t_pellow_ProbeDescriptor;

// One transport. Both entries return 0 or STATUS_HWIF_TRANSFER_ERROR (0x83). read gives
// the number of bytes that arrived in *received (never more than PacketSize); bytes of
// RxPacket past them are zero.
struct t_CmsisDapTransport {
    std::uint8_t (*read)(t_pellow_ProbeDescriptor* desc, std::uint32_t* received);
    std::uint8_t (*write)(t_pellow_ProbeDescriptor* desc);
};

enum : std::uint32_t {
    CMSISDAP_TRANSPORT_HIDRAW = 0,
    CMSISDAP_TRANSPORT_BULK = 1,
};

// Entry 0 hidraw, entry 1 USB bulk.
extern const t_CmsisDapTransport CmsisDap_Transports[2];

// The entry a descriptor's TransportOps points at: bulk when transport is 1, else hidraw.
const t_CmsisDapTransport* CmsisDap_TransportFor(std::uint32_t transport);

// Time-out of a response, both transports.
constexpr unsigned CmsisDap_ReadTimeoutMs = 2000;

std::uint8_t ProbeCMSISDAP_HidWrite(t_pellow_ProbeDescriptor* desc);
std::uint8_t ProbeCMSISDAP_HidRead(t_pellow_ProbeDescriptor* desc, std::uint32_t* received);
std::uint8_t ProbeCMSISDAP_BulkWrite(t_pellow_ProbeDescriptor* desc);
std::uint8_t ProbeCMSISDAP_BulkRead(t_pellow_ProbeDescriptor* desc, std::uint32_t* received);

// Sends TxPacket (a whole packet of PacketSize bytes) and, when that worked, reads the
// response into RxPacket. The first non-zero status, or 0; *received (optional) gets the
// response's length. STATUS_API_FATAL_ERROR when PacketSize does not fit the buffers.
std::uint8_t CmsisDap_Transaction(t_pellow_ProbeDescriptor* desc, std::uint32_t* received = nullptr);
