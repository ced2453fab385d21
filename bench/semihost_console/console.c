/* 64 KB of console text in 64-byte SYS_WRITE requests that all reuse one parameter block
   and one buffer, then the exit. Built twice: through BKPT 0xAB, and (MAILBOX_ROAD) through
   a mailbox that the program registers once and then posts every request into. With
   BARE_REQUEST the same loop asks for the error number instead, a request that reads
   nothing from the target: its cost is the floor of the road. */
#include "semi.h"

enum { CHUNK = 64, REQUESTS = 65536 / CHUNK };

static char chunk[CHUNK];
static unsigned block[3];

#ifdef MAILBOX_ROAD
static volatile unsigned mailbox[3];

static int request(unsigned op, const void *parameters) {
  mailbox[1] = (unsigned)parameters;
  mailbox[0] = op;
  while (mailbox[0] != 0) {
  }
  return (int)mailbox[2];
}
#else
static int request(unsigned op, const void *parameters) { return semihost((int)op, parameters); }
#endif

void main_program(void) {
  for (unsigned i = 0; i + 1 < CHUNK; i++) chunk[i] = (char)('a' + i % 26);
  chunk[CHUNK - 1] = '\n';
  block[0] = 1; /* the console's standard output */
  block[1] = (unsigned)chunk;
  block[2] = CHUNK;
#ifdef MAILBOX_ROAD
  mailbox[0] = mailbox[1] = mailbox[2] = 0;
  const unsigned attach[1] = {(unsigned)mailbox};
  if (semihost(MAILBOX_ATTACH, attach) != 0) sys_exit();
#endif
#ifdef BARE_REQUEST
  for (unsigned n = 0; n < REQUESTS; n++) request(SYS_ERRNO, block);
#else
  for (unsigned n = 0; n < REQUESTS; n++) request(SYS_WRITE, block);
#endif
#ifdef MAILBOX_ROAD
  request(SYS_EXIT, (const void *)ADP_Stopped_ApplicationExit);
#endif
  sys_exit();
}
