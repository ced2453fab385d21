// Members of Processor_breakpoints for the break/watch table and its FPB/DWT units. This
// file is included inside the class body of Processor_breakpoints, so the table code can
// live in its own source files; PRC_BW_TABLE marks that the members are declared.
#define PRC_BW_TABLE 1

    static constexpr std::uint32_t DWT_COMP0 = 0xE0001020;
    static constexpr std::uint32_t DWT_MASK0 = 0xE0001024;
    static constexpr std::uint32_t DWT_MATCHED = 1u << 24;
    static constexpr std::uint32_t FPB_REPLACE_UPPER = 1u << 31, FPB_REPLACE_LOWER = 1u << 30;
    static constexpr std::uint32_t FPB_REPLACE_BOTH = FPB_REPLACE_UPPER | FPB_REPLACE_LOWER;
    static constexpr std::uint32_t BW_LABEL_MAX = 63;

    // The table's numbered texts; callers compare by identity.
    static constexpr char ERR_NO_BREAK_RESOURCE[] = "Ep(20). Unable to set an execution break - no resource available.";
    static constexpr char ERR_HW_BREAK_RANGE[] = "Ep(22). HW Execution break may only be set below 0x20000000.";
    static constexpr char ERR_SOFT_BREAK_FAILED[] = "Ep(23). Unable to set software break - will not set.";
    static constexpr char ERR_BKPT_IN_MEMORY[] = "Ep(24). Breakpoint instruction already in memory.";
    static constexpr char ERR_NO_WATCH_RESOURCE[] = "Ep(25). Unable to set a watchpoint - no resource available.";
    static constexpr char ERR_WATCH_RANGE[] = "Ep(26). Watchpoint range is wider than a comparator covers.";
    static constexpr char ERR_WATCH_MASK[] = "Ep(27). Watchpoint mask must be a power of two - 1.";
    static constexpr char ERR_COUNTER_RESERVED[] = "Ep(28). Counter watchpoint needs a resource locked by user/app.";
    static constexpr char ERR_NO_MATCH[] = "Ep(30). No matching breakpoint or watchpoint.";
    static constexpr char ERR_BW_ARGUMENT[] = "Ep(31). Internal: Invalid break/watch argument.";
    static constexpr char ERR_BW_RECURSION[] = "Ep(39). Internal: recursion in breakpoint setting.";

    // Table operations; ids seen by callers are the entry index + 1.
    errmsg_t PrcBWSetBreak(std::uint32_t address, int* out_id, std::uint32_t length, bool software_allowed,
                           const char* label);
    errmsg_t PrcBWSetWatch(std::uint32_t address, int* out_id, std::uint32_t mask, int kind, const char* label);
    errmsg_t PrcBWSetRetaskingWatch(std::uint32_t address, int* out_id, int kind, const char* label);
    bool PrcBWRestoreRetaskedWatch(int id);
    errmsg_t PrcBWClearId(int id);
    errmsg_t PrcBWClearMatching(std::uint32_t address, int kind);
    errmsg_t PWatchFindNextHit(int* out_index, BW_TYPE* out_kind, std::uint32_t* out_address);
    // The software or hardware break entry at the address, -1 when none.
    int PrcBWFindBreak(std::uint32_t address) const;
    // "write watchpoint" ... for a kind; "<UNKNONW>" outside the table of kinds.
    static const char* PrcBWKindName(int kind);

    // The units behind the table.
    errmsg_t PBreakSoftSet(std::uint32_t address, int* out_id, std::uint32_t length, std::uint32_t* out_saved,
                           bool reinsert);
    errmsg_t PBreakSoftClear(int id, std::uint32_t address, std::uint32_t saved, std::uint32_t length, bool lift);
    errmsg_t PBreakHardSet(std::uint32_t address, int* out_id);
    errmsg_t PBreakHardClear(int id, std::uint32_t address);
    errmsg_t PWatchSet(int kind, std::uint32_t address, int* out_id, std::uint32_t mask);
    errmsg_t PWatchClear(int id, std::uint32_t address);

    // Tells the run control that an entry went away (its stop no longer names it).
    virtual void PrcBWForget(int id);

    int bw_recursion = 0;

private:
    // Removes an entry's unit resource by kind and frees the entry.
    errmsg_t BwRemove(int index);

public:
