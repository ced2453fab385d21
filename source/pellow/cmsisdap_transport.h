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
    // A read with its own time-out in milliseconds (0: only what is already there), used to
    // drain stale replies. Optional: without it the link is not drained.
    std::uint8_t (*read_within)(t_pellow_ProbeDescriptor* desc, std::uint32_t* received, unsigned timeout_ms) = nullptr;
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
std::uint8_t ProbeCMSISDAP_HidReadWithin(t_pellow_ProbeDescriptor* desc, std::uint32_t* received, unsigned timeout_ms);
std::uint8_t ProbeCMSISDAP_BulkReadWithin(t_pellow_ProbeDescriptor* desc, std::uint32_t* received, unsigned timeout_ms);

// Link resynchronisation. A packet link has no sequence numbers: once a reply was lost,
// arrived late, short or with another command's echo, the next command could take its
// predecessor's reply for its own. After such a failure the driver calls Link_Resync with a
// harmless marker command: every pending reply is read and dropped (short time-outs until
// none is left), the marker is sent, and replies are dropped until the marker's own echo
// arrives, so that the next command meets an empty pipe. `owed` is how many commands in
// flight have not been answered yet: while they may fill every request buffer of the probe
// (which then refuses the marker), each is waited for with the whole reply time-out. When
// the marker is never answered the probe is closed (pellow_ProbeLinkLost) and 0xAD is
// returned; 0 when back in step. The marker is written over TxPacket; RxPacket holds its
// reply afterwards.
struct t_LinkMarker {
    const std::uint8_t* command;  // command bytes (without the report ID)
    std::uint32_t length;
    std::uint8_t echo;            // first reply byte of the marker's answer
};
std::uint8_t Link_Resync(t_pellow_ProbeDescriptor* desc, const t_CmsisDapTransport* ops, const t_LinkMarker& marker,
                         unsigned reply_timeout_ms, std::uint32_t owed = 0);
// Resynchronises a kind-4 probe with DAP_Info (packet count) as the marker; the remembered
// SELECT values are dropped, since unanswered commands may have changed them.
std::uint8_t CmsisDap_Resync(t_pellow_ProbeDescriptor* desc, std::uint32_t owed = 0);
// The transport entry of a descriptor: its TransportOps, else the one its Transport names.
const t_CmsisDapTransport* CmsisDap_OpsOf(const t_pellow_ProbeDescriptor* desc);

// Sends TxPacket (a whole packet of PacketSize bytes) and, when that worked, reads the
// response into RxPacket. The first non-zero status, or 0; *received (optional) gets the
// response's length. STATUS_API_FATAL_ERROR when PacketSize does not fit the buffers.
std::uint8_t CmsisDap_Transaction(t_pellow_ProbeDescriptor* desc, std::uint32_t* received = nullptr);
