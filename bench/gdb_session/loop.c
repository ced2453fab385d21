/* The stepping and breakpoint program of the peer benchmark: run() calls tick() and then
   spins a little, for ever, so every continue from a breakpoint on tick stops there once
   more and counter tells how many calls there were. */
extern unsigned _stack_top;

volatile unsigned counter;
volatile unsigned spins;

__attribute__((noinline, used)) void tick(void) { counter = counter + 1; }

__attribute__((noreturn, noinline, used)) void run(void) {
  for (;;) {
    tick();
    for (unsigned i = 0; i < 50; ++i) spins = spins + 1;
  }
}

__attribute__((naked, used)) void start(void) {
  __asm volatile("ldr r0, =_stack_top\n mov sp, r0\n b run" ::: "r0");
}
