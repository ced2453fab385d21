// Transfers of bootscribe: the buffer cycle (announce a firmware buffer, fill it with hex
// lines or raw bursts, program or verify its pages), the checksums, and the program, verify,
// erase, blank-check and download commands that drive it.
#include "bootscribe/bootscribe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// Feeds a file or a repeated fill pattern to a target through a staging buffer held by its
// firmware. The command handlers parse a line and pick the data source, oneAddress matches an
// address to a reported memory and sizes the buffer, and transferLoop reads one buffer's worth at
// a time. At every buffer boundary a callback announces a buffer and, except for downloads, first
// has the filled pages programmed or verified; an encoder then carries the bytes. They share a
// TransferInfo, whose offset, advanced by the encoders, decides where a boundary falls.
const uint32_t raggedMask[4] = {0x00000000u, 0xFFFFFF00u, 0xFFFF0000u, 0xFF000000u};

// The firmware's buffer is announced in words and held in this tool's memory at once.
static const uint32_t kMaxBufferSize = 16u << 20;
// The target's address space: no transfer reaches past it.
static const uint64_t kAddressSpace = 1ull << 32;

// Assembles the word byte by byte, so the result does not depend on the host's byte order and p
// needs no alignment: 78 56 34 12 gives 0x12345678.
static uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

static void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Adds the block up as little-endian words modulo 2^32. A tail of one to three bytes counts as a
// full word whose absent bytes are 0xFF: the five bytes 01 00 00 00 02 give 1 + 0xFFFFFF02 =
// 0xFFFFFF03. binaryEncoder sends this value with its command, so a change to the tail rule
// changes what goes out on the wire.
uint32_t calcChecksum(uint32_t length, const uint8_t* block) {
  uint32_t sum = 0;
  uint32_t words = length / 4;
  for (uint32_t i = 0; i < words; ++i) sum += le32(block + 4 * i);
  uint32_t rest = length % 4;
  if (rest) {
    uint32_t w = 0;
    for (uint32_t j = 0; j < rest; ++j) w |= static_cast<uint32_t>(block[4 * words + j]) << (8 * j);
    sum += w | raggedMask[rest];
  }
  return sum;
}

// Gives the value that brings the sum of the first eight words to zero modulo 2^32: seven words of
// 1 add up to 7, and the result is 0xFFFFFFF9. The block must hold at least 28 bytes; transferLoop
// stores the result in the eighth word, at byte 28.
uint32_t calcTargetChecksum(const uint8_t* block) {
  uint32_t sum = 0;
  for (int i = 0; i < 7; ++i) sum += le32(block + 4 * i);
  return 0u - sum;
}

// Blocks are whole words long, so every block starts the pattern afresh in phase.
size_t readFillPattern(FillPattern* fill, uint8_t* buf, size_t n) {
  // A width other than 1, 2 or 4 yields no bytes, which the transfer loop takes as the end of the
  // data.
  if (fill->width != 1 && fill->width != 2 && fill->width != 4) return 0;
  size_t w = static_cast<size_t>(fill->width);
  // Rounds up to whole elements, and the next two lines cut that back to the block and to what is
  // left: n 6 with width 4 gives 8, then 6. A remaining length that is no multiple of the width
  // therefore ends in the middle of an element.
  size_t take = (n + w - 1) / w * w;
  if (take > n) take = n;  // never beyond the caller's block
  if (take > fill->remaining) take = static_cast<size_t>(fill->remaining);
  // The lowest byte comes first: value 0x1234 with width 2 fills 34 12 34 12, and value bits above
  // the width are dropped.
  for (size_t i = 0; i < take; ++i) buf[i] = static_cast<uint8_t>(fill->value >> (8 * (i % w)));
  fill->remaining -= take;
  return take;
}

// ---- buffer boundaries ----
char* commonBufferOverflowCallback(HandlerData* hd, TransferInfo* ti) {
  // At offset 0 nothing has been sent yet, so there is nothing to program and the buffer is only
  // announced. The same holds when the offset still equals the last flushed position.
  if (ti->offset == 0) {
    ti->lastFlushed = 0;
  } else if (ti->offset != ti->lastFlushed) {
    uint32_t bytes = ti->offset - ti->lastFlushed;
    // A partly filled last page counts as a whole one: 0x250 bytes with pages of 0x100 make 3
    // pages. The page size must not be zero, which oneAddress checks before it starts a transfer.
    uint32_t count = bytes / ti->pageSize + (bytes % ti->pageSize ? 1 : 0);
    uint32_t addr = ti->baseAddress + ti->lastFlushed;
    // The start address above depends on the old mark, so the mark may move up only after it has
    // been computed.
    ti->lastFlushed = ti->offset;
    char* err = sendCommandf(hd, "%s %x %x", ti->mode == MODE_VERIFY ? "verifyPage" : "programPage", addr, count);
    if (err) return err;
    fputc('.', stderr);
    fflush(stderr);
  }
  // The size travels in words, which is why the callers refuse sizes that are not a multiple of 4
  // before they enter the loop.
  return sendCommandf(hd, "%s %x %x", "dataSet", ti->bufferSize / 4, ti->fillByte);
}

// Only announces the next buffer and sends no page command. It runs before each buffer and once
// after the last: 70000 bytes with a buffer of 32768 cause calls at 0, 32768, 65536 and 70000, so
// four dots.
char* downloadBufferOverflowCallback(HandlerData* hd, TransferInfo* ti) {
  fputc('.', stderr);
  fflush(stderr);
  return sendCommandf(hd, "%s %x %x", "dataSet", ti->bufferSize / 4, ti->fillByte);
}

// ---- encoders ----
char* hexEncoder(HandlerData* hd, TransferInfo* ti, int, uint32_t* offset, uint32_t count, uint8_t* block) {
  // Ten bytes with four words per line give words 2 and rest 2: one line carries two words and the
  // padded tail word, and the offset grows by 8 + 2, the bytes taken and not the padded length.
  uint32_t words = count / 4;
  uint32_t rest = count % 4;
  uint32_t perLine = static_cast<uint32_t>(fWordsPerLine > 0 ? fWordsPerLine : 1);
  uint32_t i = 0;
  for (;;) {
    // The comparison is strict, so a line with perLine full words is not treated as the last. The
    // closing line thus has room for the tail word within the perLine limit.
    bool lastLine = words - i < perLine;
    uint32_t n = lastLine ? words - i : perLine;
    char line[MAX_SCRIPT_LINE];
    // The firmware is given a position inside its buffer, not a running total: offset 0x1010 with
    // a buffer of 0x1000 is sent as 10.
    int len = snprintf(line, sizeof line, "%s %x", "dataPacket", *offset % ti->bufferSize);
    for (uint32_t k = 0; k < n; ++k)
      len += snprintf(line + len, sizeof line - len, " %x", le32(block + 4 * (i + k)));
    uint32_t advance = 4 * n;
    if (lastLine && rest) {
      // The tail bytes of a block travel in one more word, padded as the firmware fills.
      uint32_t w = 0;
      // Tail bytes AA BB with fill byte FF become the word 0xFFFFBBAA, the same byte order that
      // le32 gives to whole words.
      for (uint32_t j = 0; j < 4; ++j) {
        uint32_t b = j < rest ? block[4 * words + j] : ti->fillByte;
        w |= b << (8 * j);
      }
      snprintf(line + len, sizeof line - len, " %x", w);
      advance += rest;
    }
    char* err = sendCommand(hd, line);
    if (err) return err;
    *offset += advance;
    i += n;
    if (lastLine) return nullptr;
  }
}

char* binaryEncoder(HandlerData* hd, TransferInfo* ti, int, uint32_t* offset, uint32_t count, uint8_t* block) {
  uint32_t burst = ti->burstSize ? ti->burstSize : count;
  // Positions count from the start of the block: 10000 bytes in bursts of 4096 go out as 4096,
  // 4096 and 1808 at 0, 4096 and 8192. The transfer offset moves only after the last burst, so a
  // failure leaves it at the start of the block.
  for (uint32_t pos = 0; pos < count;) {
    uint32_t len = count - pos < burst ? count - pos : burst;
    char* err = sendCommandf(hd, "%s %x %x %x", "databurst", len, pos, calcChecksum(len, block + pos));
    if (err) return err;
    long w = writeRaw(hd, block + pos, len);
    if (w <= 0) return formatError("Write to target failed (%s)", w == 0 ? "nothing written" : strerror(errno));
    // The raw bytes get an answer of their own, besides the one to the command that announced
    // them. It is read before the next burst starts, and an error ends the transfer.
    err = getResponse(hd, 0);
    if (err) return err;
    pos += len;
  }
  *offset += count;
  return nullptr;
}

// The row order matters, because bufferEncoderAlgorithmIndex selects by number and transferLoop
// falls back to row 1, the binary encoder, when that number is out of range. The count below must
// match the number of rows.
const BufferEncoder bufferEncoder[] = {
    {"Hex Encoder", hexEncoder},
    {"Binary Encoder", binaryEncoder},
};
const int bufferEncoderCount = 2;

// ---- the transfer loop ----
char* transferLoop(HandlerData* hd, TransferInfo* ti, FILE* file, FillPattern* fill, BoundaryCallback boundary,
                   const char* verb) {
  // Zero has to be refused here because the size is a divisor further down, in the boundary test
  // and in hexEncoder.
  if (ti->bufferSize == 0 || ti->bufferSize > kMaxBufferSize)
    return formatError("Transfer buffer size 0x%x is not usable", ti->bufferSize);
  // The checksum word occupies bytes 28 to 31 and only the first block is patched, so that block
  // must be able to hold all eight words.
  if (ti->checksumMode && ti->bufferSize < 32)
    return formatError("Checksum options need a transfer buffer of at least 32 bytes (0x%x)", ti->bufferSize);
  uint8_t* block = static_cast<uint8_t*>(calloc(ti->bufferSize, 1));
  if (!block) return formatError("Unable to allocate a transfer buffer of %u bytes", ti->bufferSize);
  auto start = std::chrono::steady_clock::now();
  ti->offset = 0;
  ti->lastFlushed = 0;
  bool first = true;
  char* err = nullptr;
  int index = bufferEncoderAlgorithmIndex >= 0 && bufferEncoderAlgorithmIndex < bufferEncoderCount
                  ? bufferEncoderAlgorithmIndex
                  : 1;
  for (;;) {
    // A null file selects the fill pattern, so one of the two sources must be given. An empty file
    // ends the loop at once with offset 0, and the boundary call after the loop then only
    // announces a buffer.
    size_t n = file ? fread(block, 1, ti->bufferSize, file) : readFillPattern(fill, block, ti->bufferSize);
    if (n == 0) break;
    // A region size of 0 means no limit, which is what download passes. The sum is made in 64 bits
    // because a 32-bit one could wrap round and pass the test.
    if (ti->regionSize && static_cast<uint64_t>(ti->offset) + n > ti->regionSize) {
      err = formatError("Data does not fit the memory at 0x%x (size 0x%x)", ti->baseAddress, ti->regionSize);
      break;
    }
    if (static_cast<uint64_t>(ti->baseAddress) + ti->offset + n > kAddressSpace) {
      err = formatError("Data does not fit below 4 GiB from 0x%x", ti->baseAddress);
      break;
    }
    if (first && ti->checksumMode) {
      // The checksum needs eight defined words, so a 20-byte image gets 12 fill bytes and is sent
      // as 32.
      if (n < 32) {
        memset(block + n, ti->fillByte, 32 - n);
        n = 32;
      }
      if (ti->checksumMode == 1) {
        uint32_t was = le32(block + 28);
        uint32_t sum = calcTargetChecksum(block);
        putLe32(block + 28, sum);
        debug_print("Calculated checksum as 0x%x (was 0x%lx)\n", sum, static_cast<unsigned long>(was));
      } else {
        // Puts the word the target already holds into the block, so that this word compares equal
        // in a verify. The command runs on a copy of the handler data, whose response is parsed
        // here; the copy is released after success and failure alike.
        HandlerData c = quietCopy(hd);
        err = sendCommandf(&c, "%s 0x%x", "readWord", ti->baseAddress + 28);
        mergeBack(hd, &c);
        uint32_t word = 0;
        if (!err) {
          // Trimming and decoding work on this private string, and t points into it, so t must not
          // be used outside this block.
          std::string answer = c.response ? c.response : "";
          char* t = trimwhitespace(answer.data());
          // Null means the whole answer was decoded. Anything else is heap memory, freed here and
          // replaced by a message that shows the answer.
          char* bad = decodeFull(t, &word, false);
          if (bad) {
            free(bad);
            err = formatError("Unable to read the checksum word from the target ('%s')", t);
          }
        }
        freeHandlerData(&c);
        if (err) break;
        putLe32(block + 28, word);
        debug_print("Read checksum from 0x%x as 0x%x\n", ti->baseAddress + 28, word);
      }
    }
    first = false;
    // This must run before the encoder moves the offset. With a buffer of 0x1000 and 0x2400 bytes
    // of data it fires at 0, 0x1000 and 0x2000, and the call after the loop deals with the last
    // 0x400.
    if (ti->offset % ti->bufferSize == 0) {
      err = boundary(hd, ti);
      if (err) break;
    }
    err = bufferEncoder[index].fn(hd, ti, 1, &ti->offset, static_cast<uint32_t>(n), block);
    memset(block, 0, ti->bufferSize);
    if (err) break;
  }
  free(block);
  // Settles the last buffer, whether full or partial. It is skipped after an error, so a buffer
  // that was only partly sent is not programmed.
  if (!err) err = boundary(hd, ti);
  if (err) return err;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = secs > 0 ? static_cast<double>(ti->offset) / 1024.0 / secs : 0.0;
  char text[256];
  snprintf(text, sizeof text, "\n%s %ld bytes to 0x%x in %.3fs (%.3fKB/sec)\n", verb, static_cast<long>(ti->offset),
           ti->baseAddress, secs, rate);
  if (hd->output) hd->output(text, 0);
  return nullptr;
}

// ---- commands ----
static std::vector<std::string> words(const char* line) {
  std::vector<std::string> out;
  const char* p = line;
  while (*p) {
    p += strspn(p, " \t");
    size_t len = strcspn(p, " \t");
    // Blanks at the end of the line leave a length of 0, which is dropped. No stored word is
    // empty, so callers may look at a word's first character.
    if (len) out.emplace_back(p, len);
    p += len;
  }
  return out;
}

// The format must take two strings, the command name and the usage text, in that order.
static char* missingArg(const char* format, const HandlerEntry* row) {
  std::string use = std::string("\nUsage: ") + row->name + " " + row->usage;
  return formatError(format, row->name, use.c_str());
}

// Opens a file to send for binary reading without waiting: a FIFO nobody writes to would
// hold the open for ever, and only a regular file is taken anyway (fileSize).
static FILE* openImage(const char* name) {
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  // The type is checked on the open descriptor, so it holds for the very file that will be read.
  // Setting the flags to 0 takes O_NONBLOCK off again for the reads that follow.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "rb");
  // After a successful fdopen the stream owns the descriptor and fclose closes it; only a failure
  // leaves it to be closed here.
  if (!f) close(fd);
  return f;
}

static bool fileSize(FILE* f, uint64_t* size) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Transfers one address of a program, verify, erase or blank-check command.
static char* oneAddress(HandlerData* hd, TransferInfo* base, const HandlerEntry* row, int mode, const char* addrWord,
                        FILE* file, const char* fileName, uint64_t fileBytes, FillPattern* fill, bool haveFillLength,
                        uint64_t fillLength, int checksumMode) {
  uint64_t address;
  char* err = evaluateExpression(hd, base, addrWord, &address);
  if (err) return err;
  FlashDevice* found = nullptr;
  FlashDevice* containing = nullptr;
  // The room that must exist behind the address. It is 0 for an erase, a blank check or a fill
  // without a length, where containing the address is enough.
  uint64_t need = fill && haveFillLength ? fillLength : fileBytes;
  for (FlashDevice* d = base->flashList ? base->flashList->first : nullptr; d; d = d->next) {
    debug_print("Name=%s, Size=0x%x, Base=0x%x, Page=0x%x, Blank=0x%x", d->name, d->size, d->base, d->page, d->blank);
    // Addresses are 32 bits on the wire: a memory reported past 4 GiB ends there, or a
    // transfer would carry on at address 0.
    uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(d->base) + d->size, kAddressSpace);
    if (address < d->base || address >= end) continue;
    // The first memory around the address is kept for the error text while the search goes on for
    // one with enough room. With base 0x10000, size 0x8000, address 0x14000 and need 0x5000, the
    // end 0x18000 lies below 0x19000, so this memory contains the address but is not found.
    if (!containing) containing = d;
    if (end >= address + need) {
      found = d;
      break;
    }
  }
  if (!containing) return formatError("No matching memory found %s (0x%lx)", addrWord, static_cast<unsigned long>(address));
  if (!found) {
    if (fill)
      return formatError("Fill length 0x%lx is too large for memory %s (0x%lx, size %ld)",
                         static_cast<unsigned long>(fillLength), addrWord, static_cast<unsigned long>(address),
                         static_cast<long>(containing->size));
    return formatError("Binary image %s (size %ld) is too large for memory %s (0x%lx, size %ld)", fileName,
                       static_cast<long>(fileBytes), addrWord, static_cast<unsigned long>(address),
                       static_cast<long>(containing->size));
  }
  FlashDevice* m = found;
  // Must come before the alignment test, which divides by the page size.
  if (m->page == 0) return formatError("Memory %s reports page size 0", m->name);
  if (address % m->page)
    return formatError("Memory base address %s (0x%lx) is not page aligned (PageSize=0x%x)", addrWord,
                       static_cast<unsigned long>(address), m->page);
  if (checksumMode == 2 && mode == MODE_PROGRAM) return formatError("Cannot use checksum ignore option with %s command", row->name);
  if (checksumMode && address != m->base)
    return formatError("Checksum options may only be used when address is at the start of a flash region");

  // Each address works on its own copy, so the settings of one memory do not carry over to the
  // next. The flash list inside is still the caller's, which frees it.
  TransferInfo ti = *base;
  ti.mode = mode;
  ti.checksumMode = checksumMode;
  ti.baseAddress = static_cast<uint32_t>(address);
  ti.pageSize = m->page;
  ti.fillByte = static_cast<uint8_t>(m->blank & 0xff);
  // Pages are programmed from the start of a buffer, so a page must not straddle two of them. A
  // buffer of 0x600 with pages of 0x400 is therefore replaced by a single page of 0x400.
  if (m->buffer && m->buffer % m->page == 0) {
    ti.bufferSize = m->buffer;
  } else {
    if (m->buffer)
      fprintf(stderr, "Warning: Internal issue. Buffersize not a multiple of page size (%d and %d). Ignoring Buffersize\n",
              static_cast<int>(m->buffer), static_cast<int>(m->page));
    ti.bufferSize = m->page;
  }
  if (maxTransferBufferSize < 0) maxTransferBufferSize = 0;
  ti.burstSize = maxTransferBufferSize > 0 ? static_cast<uint32_t>(maxTransferBufferSize) : ti.bufferSize;
  // Room from the address to the end of the memory: no transfer goes past it.
  ti.regionSize = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(m->base) + m->size, kAddressSpace) - address);

  if (mode == MODE_ERASE) {
    if (hd->output) {
      std::string text = std::string("Erasing ") + addrWord + " ";
      hd->output(text.c_str(), 0);
    }
    long savedTimeout = globalTimeoutms, savedPeriod = readlineEchoPeriod;
    // The erase timeout applies to this one command; both globals are put back before the error is
    // looked at, so a failed erase does not change later commands.
    globalTimeoutms = eraseTimeoutms;
    readlineEchoPeriod = 1;
    auto start = std::chrono::steady_clock::now();
    err = sendCommandf(hd, "%s %lx", "eraseFlash", static_cast<unsigned long>(address));
    globalTimeoutms = savedTimeout;
    readlineEchoPeriod = savedPeriod;
    if (err) return err;
    char text[64];
    snprintf(text, sizeof text, "... completed in %.3fs\n",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (hd->output) hd->output(text, 0);
    return nullptr;
  }
  if (mode == MODE_BLANKCHECK) {
    // The line is rebuilt for this one address, because the typed one may hold a comma-separated
    // list or the word all.
    std::string line = std::string("blankCheck ") + addrWord;
    return genericHandlerWithAddressParser(hd, line.data(), "blankCheck", row);
  }
  if (ti.pageSize % 4)
    return formatError("Memory %s reports page size 0x%x, which is not a multiple of 4", m->name, m->page);
  if (ti.bufferSize > kMaxBufferSize)
    return formatError("Memory %s reports a buffer of 0x%x bytes, more than this tool handles", m->name, ti.bufferSize);
  // Set again for every address, since the addresses of one command share the pattern and a
  // transfer uses up its count. Without a length the fill runs to the end of the memory.
  if (fill) fill->remaining = haveFillLength ? fillLength : ti.regionSize;
  return transferLoop(hd, &ti, file, fill, commonBufferOverflowCallback,
                      mode == MODE_PROGRAM ? "Programmed" : "Verified");
}

char* programVerifyEraseHandler(HandlerData* hd, char* line, const char* word, const HandlerEntry* row) {
  auto w = words(line);
  int mode = MODE_PROGRAM;
  if (strcasecmp(row->name, "verify") == 0) mode = MODE_VERIFY;
  else if (strcasecmp(row->name, "erase") == 0) mode = MODE_ERASE;
  else if (strcasecmp(row->name, "blankCheck") == 0) mode = MODE_BLANKCHECK;
  size_t i = 1;
  int checksumMode = 0;
  int width = 4;
  // Options are taken only before the data argument. For a repeated or conflicting option the last
  // one wins: +c +i leaves mode 2.
  for (; i < w.size() && w[i][0] == '+'; ++i) {
    const char* o = w[i].c_str();
    if (strcasecmp(o, "+c") == 0) checksumMode = 1;
    else if (strcasecmp(o, "+i") == 0) checksumMode = 2;
    else if (strcasecmp(o, "+w1") == 0) width = 1;
    else if (strcasecmp(o, "+w2") == 0) width = 2;
    else if (strcasecmp(o, "+w4") == 0) width = 4;
    else return formatError("Unknown option '%s' for command %s", o, word);
  }
  bool transfer = mode == MODE_PROGRAM || mode == MODE_VERIFY;
  FILE* file = nullptr;
  std::string fileName;
  uint64_t fileBytes = 0;
  FillPattern fillPattern = {0, width, 0};
  FillPattern* fill = nullptr;
  TransferInfo ti = {};
  char* err = nullptr;
  if (transfer) {
    if (i >= w.size()) return missingArg("%s: Missing filename or fill_value %s", row);
    const std::string& data = w[i++];
    // A word that reads as a number is a fill value, even if a file of that name exists.
    if (isNumeric(data.c_str())) {
      uint64_t v;
      err = evaluateExpression(hd, &ti, data.c_str(), &v);
      if (err) {
        freeFlashList(ti.flashList);
        return err;
      }
      fillPattern.value = static_cast<uint32_t>(v);
      fill = &fillPattern;
    } else {
      fileName = data;
      file = openImage(data.c_str());
      if (!file) return formatError("Cannot open %s file '%s'", word, data.c_str());
      if (!fileSize(file, &fileBytes)) {
        fclose(file);
        return formatError("Cannot open %s file '%s'", word, data.c_str());
      }
      debug_print("File %s has size 0x%lx", data.c_str(), static_cast<unsigned long>(fileBytes));
    }
  }
  // From here on an error is kept in err instead of returned, so that the file and the flash list
  // are released at the end.
  std::string addrWord;
  bool haveFillLength = false;
  uint64_t fillLength = 0;
  if (i >= w.size()) err = missingArg("%s: Missing address %s", row);
  else addrWord = w[i++];
  if (!err && transfer && i < w.size()) {
    err = evaluateExpression(hd, &ti, w[i++].c_str(), &fillLength);
    haveFillLength = !err;
  }
  if (!err && checksumMode && (fill || !transfer)) err = formatError("Checksum option not valid for fill operations");
  if (!err) getFlashInfo(hd, &ti, &err);
  if (!err) {
    if (strcasecmp(addrWord.c_str(), "all") == 0) {
      // The names are joined with a comma after each, and the loop below skips the empty piece
      // behind the last one. The first address that fails stops the loop; work done on earlier
      // ones stays done.
      addrWord.clear();
      for (FlashDevice* d = ti.flashList ? ti.flashList->first : nullptr; d; d = d->next) addrWord += std::string(d->name) + ",";
    }
    size_t pos = 0;
    while (!err && pos <= addrWord.size()) {
      size_t comma = addrWord.find(',', pos);
      if (comma == std::string::npos) comma = addrWord.size();
      std::string one = addrWord.substr(pos, comma - pos);
      pos = comma + 1;
      if (one.empty()) continue;
      err = oneAddress(hd, &ti, row, mode, one.c_str(), file, fileName.c_str(), fileBytes, fill, haveFillLength, fillLength,
                       checksumMode);
    }
  }
  if (file) fclose(file);
  freeFlashList(ti.flashList);
  return err;
}

// Sends a file without matching it to a memory: no flash list is read, the base address stays 0
// and the region size of 0 switches the room check off. The buffer is the configured maximum, or
// 32768 bytes when none is set.
char* downloadHandler(HandlerData* hd, char* line, const char* word, const HandlerEntry*) {
  auto w = words(line);
  size_t i = 1;
  int checksumMode = 0;
  if (i < w.size() && w[i][0] == '+') {
    if (strcasecmp(w[i].c_str(), "+c") != 0) return formatError("Unknown option '%s' for command %s", w[i].c_str(), word);
    checksumMode = 1;
    ++i;
  }
  if (i >= w.size() || w[i].empty()) return formatError("Filename cannot be empty");
  const char* name = w[i].c_str();
  FILE* file = openImage(name);
  if (!file) return formatError("Cannot open %s file '%s'", word, name);
  // As for program and verify: only a regular file has a size to send (a folder reads as
  // nothing, a device such as /dev/zero without end).
  uint64_t bytes = 0;
  if (!fileSize(file, &bytes)) {
    fclose(file);
    return formatError("Cannot open %s file '%s'", word, name);
  }
  if (maxTransferBufferSize < 0) maxTransferBufferSize = 0;
  TransferInfo ti = {};
  ti.bufferSize = maxTransferBufferSize > 0 ? static_cast<uint32_t>(maxTransferBufferSize) : 32768;
  ti.burstSize = ti.bufferSize;
  ti.baseAddress = 0;
  ti.fillByte = 0;
  ti.mode = MODE_PROGRAM;
  ti.checksumMode = checksumMode;
  ti.pageSize = ti.bufferSize;
  ti.regionSize = 0;
  debug_print("%s, %s, 0x%x\n", word, name, ti.bufferSize);
  char* err = nullptr;
  if (ti.bufferSize % 4) err = formatError("Transfer buffer size %u is not a multiple of 4", ti.bufferSize);
  // The transfer offset counts bytes in 32 bits, so a longer file could not be tracked.
  if (!err && bytes > 0xFFFFFFFFull)
    err = formatError("File %s is too large to download (%lu bytes)", name, static_cast<unsigned long>(bytes));
  if (!err) err = transferLoop(hd, &ti, file, nullptr, downloadBufferOverflowCallback, "Downloaded");
  fclose(file);
  return err;
}
