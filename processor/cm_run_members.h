// Members of Processor_execution added by the Cortex-M run control, resets and stop
// analysis: declared here by the processor chain, defined in proc_cm3/. This file is
// included inside the class body of Processor_execution; PRC_RUN_MEMBERS marks that the
// members are declared.
#define PRC_RUN_MEMBERS 1

    // Acts on the semihosting decoder's result for a BKPT 0xAB at pc (0 resume behind it,
    // 1 application exit, 2 stay halted at it, 3 error text); registers as read at the stop.
    errmsg_t PrcSemihostStop(int serve_result, const char* serve_error, std::uint32_t sp, std::uint32_t pc,
                             std::uint32_t xpsr, std::uint8_t* resume_requested, std::uint8_t* out_halted, char* text);
    errmsg_t PrcMaskInterrupts(bool no_refresh);
    errmsg_t PrcIrqDisableAll(bool flush);
    void PrcBWForget(int id) override;

    std::uint32_t vectpc = 0xFFFFFFFFu;
    // The semihosting decoder's entry for a BKPT 0xAB stop; null while semihosting is
    // disabled. It returns the result code and may set an error text.
    int (*semihoster_serve)(Processor_execution* self, const char** error) = nullptr;

    // The semihosting decoder of the chip and its mailbox streams.
    Semihoster semihoster{this};
    SHStreams sh_streams;
