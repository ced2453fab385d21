// The probe configuration page: a block of at most 512 bytes that starts with the magic
// "KRCF" and holds tag-length-value records (u8 tag 1-255, u8 length, value), closed by a
// 0 tag and padded with zeros. Records of tags this tool does not know are walked over and
// kept as they are. Every operation here stays inside the page it is given: the walk ends
// at the end of the page, or at a record that would run past it.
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
  Completed,     // reached the 0 tag; position is the byte after it
  Stopped,       // the callback returned 1; position is that record's length byte
  Unterminated,  // reached the end of the page without a 0 tag; no position
  Overrun,       // a record would run past the page; position is its length byte (the
                 // page's size when its tag is the last byte)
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
// Every known record the walk reaches; false (nothing printed) only when the magic is wrong.
bool CfgPage_Print(std::FILE *out, const uint8_t *page, size_t size, const char *separator,
                   std::span<const CfgParam> params = CfgParams);
// Removes the first record with the tag. False for a wrong magic; true otherwise, also
// when the walk reaches no record with the tag.
bool CfgPage_Remove(uint8_t *page, size_t size, uint8_t tag);
// Replaces the tag's first record with a new one where the 0 tag was. False (and nothing
// added) for a wrong magic, a page whose walk finds no 0 tag, or too little room after it.
bool CfgPage_Add(uint8_t *page, size_t size, uint8_t tag, const uint8_t *value, size_t n);

// A page read from a file is refused only when its walk meets a record that would run past
// the page: true then, with the offset of that record's length byte in *offset. A wrong magic
// is left to the operations, which refuse it themselves.
bool CfgPage_Overruns(const uint8_t *page, size_t size, size_t *offset);

// A hex-encoded binary option value: an even number of hex digits, at most 510.
enum class CfgHexResult { Ok, BadLength, BadDigit };
CfgHexResult CfgPage_ParseHex(const char *text, uint8_t *out, size_t out_size, size_t *n);

// The program: exit codes 0-7.
int CfgPage_Main(int argc, char **argv, std::span<const CfgParam> params = CfgParams);
