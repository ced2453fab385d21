// The probe configuration page: a block of at most 512 bytes that starts with the magic
// "KRCF" and holds tag-length-value records (u8 tag 1-255, u8 length, value), closed by a
// 0 tag and padded with zeros. Every operation here stays inside the page it is given:
// a page too small for the magic and a terminator, a record running past the end or a
// page without a 0 tag is an invalid page, never read or written beyond its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

inline constexpr uint32_t kCfgMagic = 0x4643524B;  // "KRCF" little-endian
inline constexpr size_t kCfgPageMax = 512;
inline constexpr size_t kCfgNoPosition = static_cast<size_t>(-1);

enum CfgKind : int { CfgKindString = 0, CfgKindHex = 1 };

struct CfgParam {
  uint8_t tag;
  const char *name;
  CfgKind kind;
};

// The probe's parameters, in table order.
extern const CfgParam CfgParams[4];

enum class CfgWalkStatus {
  Completed,  // reached the 0 tag; position is the byte after it
  Stopped,    // the callback returned 1; position is that record's length byte
  Invalid,    // a record runs past the page, or there is no 0 tag inside it
};

struct CfgWalkResult {
  CfgWalkStatus status;
  size_t position;  // kCfgNoPosition when there is none
};

// Called for each record with its tag and a pointer to its length byte; the value's
// length bytes all lie inside the page. Returning 1 stops the walk at that record.
using CfgWalkFn = int (*)(uint8_t tag, const uint8_t *record, void *data);

bool CfgPage_MagicOk(const uint8_t *page, size_t size);
// Zeros and the magic; false (nothing written) for a page under 5 bytes.
bool CfgPage_Init(uint8_t *page, size_t size);
CfgWalkResult CfgPage_Walk(const uint8_t *page, size_t size, CfgWalkFn fn, void *data);
// The walk when the magic is right; with a wrong magic: completed and no position.
CfgWalkResult CfgPage_WalkChecked(const uint8_t *page, size_t size, CfgWalkFn fn, void *data);
// Walk callback: 1 when the record's tag is the wanted one (data points at a uint8_t).
int CfgPage_TagMatches(uint8_t tag, const uint8_t *record, void *wanted);
// One record as "name=value" plus the separator; tags not in the table print nothing.
void CfgPage_PrintRecord(std::FILE *out, uint8_t tag, const uint8_t *record, const char *separator,
                         std::span<const CfgParam> params);
// Every known record; false when the magic is wrong or the page is invalid (then
// nothing is printed).
bool CfgPage_Print(std::FILE *out, const uint8_t *page, size_t size, const char *separator,
                   std::span<const CfgParam> params = CfgParams);
// False for a wrong magic or an invalid page; true otherwise, also when no record has
// the tag.
bool CfgPage_Remove(uint8_t *page, size_t size, uint8_t tag);
// Replaces the tag's record with a new one behind the others. False (and nothing
// added) for a wrong magic, an invalid page, or too little room after the terminator.
bool CfgPage_Add(uint8_t *page, size_t size, uint8_t tag, const uint8_t *value, size_t n);

// The structure of a page read from a file, beyond its magic: every record's tag is one of
// the parameters, its value lies inside the page, no tag appears twice, a string value holds
// no NUL byte, a 0 tag ends the records and only zeros follow it. Null for a sound page (or
// one with a wrong magic, which the operations refuse themselves); else what is wrong, with
// the offset of the first byte found wrong in *offset.
const char *CfgPage_Check(const uint8_t *page, size_t size, std::span<const CfgParam> params,
                          size_t *offset);

// A hex-encoded binary option value: an even number of hex digits, at most 510.
enum class CfgHexResult { Ok, BadLength, BadDigit };
CfgHexResult CfgPage_ParseHex(const char *text, uint8_t *out, size_t out_size, size_t *n);

// The program: exit codes 0-7.
int CfgPage_Main(int argc, char **argv, std::span<const CfgParam> params = CfgParams);
