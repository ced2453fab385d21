// Target line protocol of bootscribe: framed command lines ("=" + command + CR), answers
// collected until the firmware's status word, the synchronisation made when the port is
// opened, and the diagnostic timers.
#include "bootscribe/bootscribe.h"

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

// A command passes through writeLineExt, which opens the port on first use (an fd of 0 means not
// open), and getTimedResponse then feeds each line from readLine to classifyAnswer until a status
// word, an error or a time-out ends the answer. Opening runs getControl, which sends its test
// commands through these same functions on a quiet copy of the handler data. Functions returning
// char* give null for success or allocated error text that the caller frees. The timer slots are
// shared: 0 and 2 cover a read, 1 a command, 9 a sleep.
char lastTargetCommand[MAX_SCRIPT_LINE];
long readlineEchoPeriod = 0;

// An answer larger than this is a babbling device, not a target talking.
static const size_t kMaxAnswer = 16u << 20;
// Answers gathered at most per synchronisation pass while looking for the number.
static const int kMaxSyncCollects = 16;
// Longest answer line taken from the firmware; a longer one fails the command at once.
static const size_t kMaxAnswerLine = RESPONSE_CHUNK;

// ---- timers ----
static struct timeval timerStart[10];
static bool timerRunning[10];

// Op 0 starts a slot, 1 stops it, 2 prints it to stderr, and other values return the text, with op
// 4 also storing the seconds. The text sits in one static buffer that the next formatting call
// overwrites. A slot that is not running reads as 0.000000.
char* localTimerExt(int op, int slot, const char* format, double* seconds) {
  static char text[64];
  if (slot < 0 || slot > 9) {
    fprintf(stderr, "Internal error: invalid timer specified (%d)\n", slot);
    exit(255);
  }
  struct timeval now;
  gettimeofday(&now, nullptr);
  switch (op) {
    case 0:
      timerStart[slot] = now;
      timerRunning[slot] = true;
      return nullptr;
    case 1:
      timerRunning[slot] = false;
      return nullptr;
    default:
      break;
  }
  long sec = 0, usec = 0;
  if (timerRunning[slot]) {
    sec = now.tv_sec - timerStart[slot].tv_sec;
    usec = now.tv_usec - timerStart[slot].tv_usec;
    // Borrow a second when the microseconds go negative: from 10.900000 to 12.100000 gives 2 s and
    // -800000 us, which becomes 1.200000.
    if (usec < 0) {
      usec += 1000000;
      --sec;
    }
  }
  snprintf(text, sizeof text, "%ld.%06d", sec, static_cast<int>(usec));
  if (op == 2) {
    if (format) {
      fprintf(stderr, format, text);
    } else {
      fprintf(stderr, "Timer %d: ", slot);
      fprintf(stderr, "%s\n", text);
    }
    return nullptr;
  }
  if (op == 4 && seconds) *seconds = static_cast<double>(sec) + static_cast<double>(usec) / 1e6;
  return text;
}

// Prints a "<what> timer (<last command>): <elapsed>" line from a slot.
static void printTimer(const char* what, int slot) {
  std::string fmt = std::string(what) + " timer (" + lastTargetCommand + "): %s\n";
  localTimerExt(2, slot, fmt.c_str());
}

// ---- handler data helpers ----
void clearResponse(HandlerData* hd) {
  if (hd->response) hd->response[0] = 0;
  hd->responseFree = hd->responseSize;
}

// The terminator is written but still counted as free, so the next line overwrites it: after "ab"
// and "cd" the used size goes 0, 3, 6 and the text is "ab\ncd\n". On failure the lines gathered
// earlier stay intact.
bool appendResponse(HandlerData* hd, const char* line) {
  size_t len = strlen(line);
  while (hd->responseFree < len + 2) {
    if (hd->responseSize + RESPONSE_CHUNK > kMaxAnswer) return false;
    char* grown = static_cast<char*>(realloc(hd->response, hd->responseSize + RESPONSE_CHUNK));
    if (!grown) return false;
    // Fresh memory from realloc holds garbage, so the first chunk is made an empty string.
    if (hd->responseSize == 0) grown[0] = 0;
    hd->response = grown;
    hd->responseSize += RESPONSE_CHUNK;
    hd->responseFree += RESPONSE_CHUNK;
  }
  size_t used = hd->responseSize - hd->responseFree;
  memcpy(hd->response + used, line, len);
  hd->response[used + len] = '\n';
  hd->response[used + len + 1] = 0;
  hd->responseFree -= len + 1;
  return true;
}

void freeHandlerData(HandlerData* hd) {
  free(hd->response);
  hd->response = nullptr;
  hd->responseSize = hd->responseFree = 0;
}

// Port handle, saved settings and flags are shared with the original, but the answer buffer is
// detached, so filling or freeing the copy's answer cannot touch the original's. Without an output
// handler the answer lines are not shown.
HandlerData quietCopy(const HandlerData* hd) {
  HandlerData c = *hd;
  c.response = nullptr;
  c.responseSize = c.responseFree = 0;
  c.output = nullptr;
  return c;
}

// A command run on the copy may have opened or closed the port. Without this step the original
// would keep an outdated handle. The copy's answer buffer is not taken over and still has to be
// freed.
void mergeBack(HandlerData* hd, const HandlerData* copy) {
  hd->fd = copy->fd;
  hd->saved = copy->saved;
  hd->syncFailed = copy->syncFailed;
}

// ---- writing ----
static void hexDump(const unsigned char* p, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (i % 16 == 0) fprintf(stderr, "\n0x%08x: ", static_cast<unsigned>(i));
    fprintf(stderr, "%02x ", p[i]);
  }
  fprintf(stderr, "\n");
}

// Writes all bytes: an empty write is tried again (three attempts in all), the rest of a
// partial write follows, and a full port is waited for within the command time-out.
static long writeAll(HandlerData* hd, const void* data, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (hd->flags & ECHO_BUFFER) hexDump(p, len);
  size_t done = 0;
  long last = 0;
  int empty = 0;
  while (done < len) {
    long r = serial_write(hd->fd, p + done, len - done);
    if (r > 0) {
      done += static_cast<size_t>(r);
      last = r;
      continue;
    }
    if (r == 0) {
      // The count covers the whole call and is not reset by progress in between.
      if (++empty >= 3) return 0;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // The port is non-blocking, so poll waits for room instead of spinning on write. Each full
    // port gets a fresh wait, 5000 ms when no positive time-out is set.
    struct pollfd pfd = {hd->fd, POLLOUT, 0};
    int wait = globalTimeoutms > 0 ? static_cast<int>(globalTimeoutms) : 5000;
    int pr = poll(&pfd, 1, wait);
    if (pr == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (pr < 0 && errno != EINTR) return -1;
  }
  // This is the size of the last write, not the total: 10 bytes sent as 6 and 4 return 4. Callers
  // may only test it for being above zero.
  return last;
}

static void recordLastCommand(const std::string& line) {
  snprintf(lastTargetCommand, sizeof lastTargetCommand, "%s", line.c_str());
  char* t = trimwhitespace(lastTargetCommand);
  // The trimmed text lies inside the same array, so source and target can overlap and memcpy would
  // not do.
  if (t != lastTargetCommand) memmove(lastTargetCommand, t, strlen(t) + 1);
}

long writeLineExt(HandlerData* hd, const char* command, const char* prefix, const char* suffix) {
  if (autoDelay > 0) usleep(static_cast<useconds_t>(autoDelay));
  std::string line = std::string(prefix) + command + suffix;
  if (hd->flags & (ECHO_NOISY | ECHO_DEBUG | ECHO_TARGET)) fprintf(stderr, "%s\n", line.c_str());
  recordLastCommand(line);
  if (!hd->fd) {
    int r = openSerialDevice(hd);
    // Callers treat a positive result as bytes written, so an open failure has to come back
    // negative whatever its sign was.
    if (r != 0) return r < 0 ? r : -1;
    recordLastCommand(line);  // synchronisation wrote its own lines meanwhile
  }
  // Started after a possible open, so the command time does not include the synchronisation.
  localTimerExt(0, 1, nullptr);
  return writeAll(hd, line.data(), line.size());
}

// The "=" also marks the echo of the command, which classifyAnswer drops by that first character.
long writeLine(HandlerData* hd, const char* command) { return writeLineExt(hd, command, "=", "\r"); }

long writeLineRaw(HandlerData* hd, const char* text) {
  if (!hd->fd) {
    int r = openSerialDevice(hd);
    if (r != 0) return r < 0 ? r : -1;
  }
  return writeAll(hd, text, strlen(text));
}

// The explicit length lets the data contain NUL bytes, which writeLineRaw would stop at.
long writeRaw(HandlerData* hd, const void* bytes, size_t length) {
  if (!hd->fd) {
    int r = openSerialDevice(hd);
    if (r != 0) return r < 0 ? r : -1;
  }
  return writeAll(hd, bytes, length);
}

// ---- reading ----
int readLine(HandlerData* hd, char* buf, int size, long timeoutms) {
  if (!hd->fd && openSerialDevice(hd) != 0) return -1;
  if (size <= 0) return 0;
  localTimerExt(0, 2, nullptr);
  localTimerExt(0, 0, nullptr);
  auto start = std::chrono::steady_clock::now();
  long lastDot = 0;
  bool slept = false;
  int have = 0;
  int result;
  buf[0] = 0;
  for (;;) {
    // A finished line returns its length plus one, so even a blank line is above zero. Minus one
    // with EAGAIN means that the short wait ran out.
    int r = serial_readLine(hd->fd, buf + have, size - have, 1);
    if (r > 0) {
      if (slept) debug_print("Wake");
      result = have + r;
      break;
    }
    if (r == 0) {
      result = have;
      break;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      debug_print("No chars. errno=%d", errno);
      result = -1;
      break;
    }
    // If "QOR" arrives before the wait ends, have becomes 3 and the next call continues behind it.
    // A following "_OK" with its line end returns 4, so the result is 7 for the six characters of
    // "QOR_OK".
    have += static_cast<int>(strlen(buf + have));  // keep what a slow line delivered so far
    long elapsed = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    // Only whole seconds are compared, so a limit of 1 ms ends after one second and 5000 ms after
    // six. Zero or less waits without limit.
    if (timeoutms > 0 && elapsed * 1000 > timeoutms) {
      errno = EAGAIN;
      result = -1;
      break;
    }
    // With a period of 2 a dot appears at 2, 4 and 6 seconds; lastDot keeps the many rounds within
    // one period from printing more.
    if (readlineEchoPeriod > 0 && hd->output && elapsed / readlineEchoPeriod > lastDot) {
      lastDot = elapsed / readlineEchoPeriod;
      hd->output(".", 0);
    }
    if (!slept) debug_print("Sleeping");
    slept = true;
    localTimerExt(0, 9, nullptr);
    usleep(1);
    if (hd->flags & ECHO_SLEEP_TIMER) localTimerExt(2, 9, "Time elapsed during sleep: %ss\n");
  }
  if (result > 0 && (hd->flags & (ECHO_NOISY | ECHO_DEBUG))) printf("%s\n", buf);
  // Printed before the slot is stopped, since a stopped slot would show zero.
  if (hd->flags & ECHO_READ_TIMER) printTimer("Read", 0);
  localTimerExt(1, 0, nullptr);
  localTimerExt(1, 2, nullptr);
  return result;
}

// Cuts the buffer into lines in place, so its content is used up. Lines with content are added to
// the answer and shown, including an error line, while "QOR_OK" ends the answer without being
// stored.
int classifyAnswer(HandlerData* hd, char* buf, char** error) {
  *error = nullptr;
  char* p = buf;
  while (*p) {
    size_t len = strcspn(p, "\r\n");
    char* next = p + len;
    bool more = *next != 0;
    *next = 0;
    char* line = trimwhitespace(p);
    // On the last line p stays on the terminator; one step further would leave the buffer.
    p = more ? next + 1 : next;
    if (!*line) continue;
    // The status words are prefixes: "QOR_OK" in exact case, the error words in any case.
    if (strncmp(line, "QOR_OK", 6) == 0) {
      if (hd->flags & ECHO_CMD_TIMER) printTimer("Command", 1);
      localTimerExt(1, 1, nullptr);
      return ANSWER_OK;
    }
    if (line[0] == '=') continue;
    if (!appendResponse(hd, line)) {
      *error = formatError("Out of memory!!");
      return ANSWER_ERROR;
    }
    if (hd->output) hd->output(line, 1);
    if (strncasecmp(line, "QOR_FATAL", 9) == 0 || strncasecmp(line, "QOR_ERROR", 9) == 0) {
      *error = formatError("%s", trimwhitespace(line + 9));
      return ANSWER_ERROR;
    }
  }
  return ANSWER_MORE;
}

char* getTimedResponse(HandlerData* hd, long timeoutms) {
  // Room for the longest line, one character more (a longer line shows as a full buffer)
  // and the terminator.
  const size_t size = kMaxAnswerLine + 2;
  char* buf = static_cast<char*>(malloc(size));
  if (!buf) return formatError("Memory allocation failed (getResponse)");
  clearResponse(hd);
  char* error = nullptr;
  // Lines that carry nothing (blank, NUL or the echo) do not keep the wait going: a port
  // that sends only those times out as a silent one does.
  auto heard = std::chrono::steady_clock::now();
  size_t answered = hd->responseSize - hd->responseFree;
  for (;;) {
    // A result of zero may come without an error code. Clearing errno first keeps an old value
    // from being reported, and such a case counts as a time-out.
    errno = 0;
    int r = readLine(hd, buf, static_cast<int>(size), timeoutms);
    if (r <= 0) {
      int e = errno ? errno : EAGAIN;
      if (e == EAGAIN || e == EWOULDBLOCK)
        error = formatError("no answer from the firmware within %ld ms", timeoutms);
      else
        error = formatError("%s", strerror(e));
      break;
    }
    if (strlen(buf) > kMaxAnswerLine) {
      error = formatError("answer line from the firmware longer than %zu bytes", kMaxAnswerLine);
      break;
    }
    int st = classifyAnswer(hd, buf, &error);
    if (st != ANSWER_MORE) break;
    auto now = std::chrono::steady_clock::now();
    size_t used = hd->responseSize - hd->responseFree;
    // Only growth of the stored answer counts as a sign of life.
    if (used != answered) heard = now;
    answered = used;
    long quiet = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(now - heard).count());
    if (timeoutms > 0 && quiet * 1000 > timeoutms) {
      error = formatError("no answer from the firmware within %ld ms", timeoutms);
      break;
    }
  }
  free(buf);
  return error;
}

char* getResponse(HandlerData* hd, int) { return getTimedResponse(hd, globalTimeoutms); }

char* sendCommand(HandlerData* hd, const char* command) {
  long w = writeLine(hd, command);
  if (w <= 0) {
    // A failed open leaves the handle at 0, which tells it apart from a failed write on an open
    // port.
    if (!hd->fd) return formatError("Unable to communicate with target on %s", hd->portName ? hd->portName : "");
    return formatError("Write to target failed (%s)", w == 0 ? "nothing written" : strerror(errno));
  }
  return getResponse(hd, 0);
}

// Text beyond MAX_SCRIPT_LINE - 1 characters is cut off before sending.
char* sendCommandf(HandlerData* hd, const char* format, ...) {
  char line[MAX_SCRIPT_LINE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  return sendCommand(hd, line);
}

// ---- opening and synchronisation ----
int openSerialDevice(HandlerData* hd) {
  if (!hd->portName || !*hd->portName) {
    fprintf(stderr, "Unable to open target device: No device name provided\n");
    return -2;
  }
  // The mark stays in the handler data, so further writes through it stop here instead of
  // repeating all the synchronisation passes.
  if (hd->syncFailed) {
    fprintf(stderr, "Previous error(s) stops further processing\n");
    return hd->syncFailed;
  }
  debug_print("Opening %s", hd->portName);
  // The handle must be stored before getControl runs, because its copy would otherwise find 0 and
  // open the port again. serial_init ends the program when it cannot open the port.
  hd->fd = serial_init(hd->portName, &hd->saved, defaultSerialReadTimeout, defaultSerialReadMinRead);
  unsigned char c;
  int pending = 0;
  while (serial_read(hd->fd, &c, 1) == 1) {
    // The increment sits in the argument list and takes effect with debugging off too, because
    // debug_print is a real function. The limit below depends on it.
    debug_print("Flush: <%c>, %d, %d", c >= 32 && c < 127 ? c : '.', c, ++pending);
    if (pending > (1 << 20)) break;  // a device that never stops talking
  }
  char* err = getControl(hd);
  if (err) {
    fprintf(stderr, "Error opening %s: %s\n", hd->portName, err);
    fprintf(stderr, "(Sometimes ISP reset, or erasing the flash, can help...)\n");
    free(err);
    return -1;
  }
  return 0;
}

// A line must be the number and nothing else. For 4711 the answer "boot\n4711\n" matches on its
// second line, after "boot" fails to decode.
static bool answerHasNumber(const char* answer, uint32_t n) {
  std::string copy = answer ? answer : "";
  char* p = copy.data();
  while (p && *p) {
    char* nl = strchr(p, '\n');
    if (nl) *nl = 0;
    uint32_t v;
    char* e = decodeFull(trimwhitespace(p), &v, false);
    if (!e && v == n) return true;
    free(e);
    p = nl ? nl + 1 : nullptr;
  }
  return false;
}

char* getControl(HandlerData* hd) {
  // The test traffic runs on a copy so that it neither appears in the output nor replaces the
  // caller's answer.
  HandlerData c = quietCopy(hd);
  srand(static_cast<unsigned>(time(nullptr)));
  debug_print("Attempting to gain control of target");
  char* problem = nullptr;
  char* result = nullptr;
  bool synced = false;
  for (int pass = 0; pass < 10 && !synced && !result; ++pass) {
    bool last = pass == 9;
    free(problem);
    problem = nullptr;
    // A new random number for each pass keeps a late answer to an earlier pass from being taken
    // for this one.
    int n = 0;
    while (n == 0) n = rand();
    char cmd[32];
    snprintf(cmd, sizeof cmd, "print %d", n);
    if (writeLineExt(&c, cmd, "=", "\r") <= 0) {
      if (last) result = formatError("Failed to write synchronization test to target");
      else problem = formatError("Failed to write synchronization RETURN");
      continue;
    }
    // An answer without the number may belong to something sent before, so further answers are
    // read, up to the limit, before the pass is given up.
    for (int collect = 0;; ++collect) {
      char* err = getTimedResponse(&c, 1);
      if (err) {
        problem = err;
        break;
      }
      if (!c.response || !c.response[0]) {
        if (last) result = formatError("Unable to get control of target");
        break;
      }
      if (answerHasNumber(c.response, static_cast<uint32_t>(n))) {
        synced = true;
        break;
      }
      if (collect + 1 >= kMaxSyncCollects) {
        problem = formatError("Unable to get control of target");
        break;
      }
    }
    // An answer that was merely empty leaves no problem behind, and the next pass starts without
    // the recovery below.
    if (synced || result || !problem) continue;
    if (last) {
      result = problem;
      problem = nullptr;
      break;
    }
    // After a failure, a bare CR is sent until the firmware closes an answer with its status word,
    // at most ten times, so that the next pass meets a target that responds.
    for (int tries = 0; tries < 10; ++tries) {
      if (!c.fd && openSerialDevice(&c) != 0) break;
      if (writeAll(&c, "\r", 1) <= 0) continue;
      char* err = getTimedResponse(&c, 1);
      if (!err) {
        free(problem);
        problem = nullptr;
        break;
      }
      free(err);
    }
  }
  free(problem);
  if (!synced && !result) result = formatError("Unable to get control of target");
  freeHandlerData(&c);
  if (result) {
    // The old terminal settings are restored before closing, and the zero handle then shows
    // callers that the port is not open.
    if (hd->fd) serial_terminate(hd->fd, &hd->saved);
    hd->fd = 0;
    hd->syncFailed = SYNC_FAILED_MARK;
  }
  return result;
}
