// The target memory objects, the ELF walks and the `memap` queued-read table over a scripted
// session-object layer that records every MEM-AP block call (address, item count, item
// size) and runs queued word accesses only when the batch is flushed.
#include <string>
#include <vector>

#include "dbgtool_session/script_fixture.h"

namespace {

using call = fake_mem_call_t;

// Gives the tests a RAM whose byte at offset i is i modulo 256. Words are little-endian, so the
// word at 0x20000000 reads 0x03020100 and the one at 0x20000010 reads 0x13121110; the expected
// values below come from this.
class MemCommands : public ScriptFixture {
protected:
    void SetUp() override {
        ScriptFixture::SetUp();
        // RAM at 0x20000000 holding 0, 1, 2, ...
        fake_cm.memory_base = 0x20000000;
        // The RAM ends at 0x20000FFF. Block reads beyond it are still recorded and deliver 0xFF
        // bytes, so tests may use larger ranges when they look at calls and lengths alone.
        fake_cm.memory.resize(0x1000);
        for (std::size_t i = 0; i < fake_cm.memory.size(); ++i) fake_cm.memory[i] = static_cast<std::uint8_t>(i);
    }
};

// Bytes go first up to the object's alignment, then whole items, then the bytes left over. For
// words, 11 bytes at 0x20000002 become 2 bytes, 2 words from 0x20000004 and 1 byte at 0x2000000C.
// A range that ends before the alignment is reached goes as bytes, and the byte object needs no
// split. A word at 0xFFFFFFFC ends exactly at 2^32 and is allowed.
TEST_F(MemCommands, AccessesSplitIntoHeadWordsAndTail) {
    struct {
        const char* line;
        std::vector<call> calls;
    } cases[] = {
        {"mem.read (cm.debugmem32!) 0x20000001 7", {{'r', 0x20000001, 3, 1}, {'r', 0x20000004, 1, 4}}},
        {"mem.read (cm.debugmem32!) 0x20000001 2", {{'r', 0x20000001, 2, 1}}},
        {"mem.read (cm.debugmem32!) 0x20000002 11",
         {{'r', 0x20000002, 2, 1}, {'r', 0x20000004, 2, 4}, {'r', 0x2000000C, 1, 1}}},
        {"mem.read (cm.debugmem16!) 0x20000001 6", {{'r', 0x20000001, 1, 1}, {'r', 0x20000002, 2, 2},
                                                    {'r', 0x20000006, 1, 1}}},
        {"mem.read (cm.debugmem8!) 0x20000001 7", {{'r', 0x20000001, 7, 1}}},
        {"mem.write (cm.debugmem32!) 0x20000001 \"ABCDEFG\"", {{'w', 0x20000001, 3, 1}, {'w', 0x20000004, 1, 4}}},
        // Nothing lies beyond 2^32: the length check refuses before any read.
        {"mem.read (cm.debugmem32!) 0xFFFFFFFC 8", {}},
        {"mem.read (cm.debugmem32!) 0xFFFFFFFC 4", {{'r', 0xFFFFFFFC, 1, 4}}},
    };
    for (const auto& c : cases) {
        // The call list grows across scripts, so it is emptied to compare one line at a time.
        fake_cm.mem_calls.clear();
        script_run_t r = Script(std::string(c.line) + "\n");
        EXPECT_EQ(fake_cm.mem_calls, c.calls) << c.line << "\n" << r.err;
    }
}

// 0x100000 bytes are 262144 words, which makes 8 calls of 32768. The count travels in 16 bits, so
// a piece of 65536 items could not be expressed.
TEST_F(MemCommands, LargeBlocksGoInPiecesOf32768Items) {
    script_run_t r = Script("io.fprintf io.out \"%d\\n\" <(len (mem.read (cm.debugmem32!) 0x20000000 0x100000!)!)>!\n");
    EXPECT_NE(r.out.find("1048576"), std::string::npos) << r.out << r.err;
    std::vector<call> want(8);
    // A full piece covers 32768 * 4 = 0x20000 bytes, the step between the addresses.
    for (int i = 0; i < 8; ++i) want[i] = call{'r', 0x20000000u + 0x20000u * i, 32768, 4};
    EXPECT_EQ(fake_cm.mem_calls, want);
}

// Writing through the word object and reading back through the byte object shows that the split
// write put all bytes in the right place.
TEST_F(MemCommands, ReadsAndWritesReachMemoryAndLasterr) {
    script_run_t r = Script(
        "io.fprintf io.out \"w %v\\n\" <(mem.write (cm.debugmem32!) 0x20000001 \"ABCDEFG\"!)>!\n"
        "io.fprintf io.out \"r %v %v\\n\" <(mem.read (cm.debugmem8!) 0x20000001 7!), cm.lasterr>!\n"
        "io.fprintf io.out \"t %s %d %d\\n\" <(typename (cm.debugmem!)!), (mem.len_can (cm.debugmem!) \"r\" 0xFFFFFF00!), "
        "(mem.len_can (cm.debugmem!) \"r\" 0!)>!\n");
    EXPECT_NE(r.out.find("w TRUE"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("r ABCDEFG NULL"), std::string::npos) << r.out << r.err;
    // From 0xFFFFFF00 there are 256 bytes left below 2^32. From 0 the answer is 2147483648, which
    // is 2^31, so the length is capped below the full address space.
    EXPECT_NE(r.out.find("t mem 256 2147483648"), std::string::npos) << r.out << r.err;
    // Makes the block calls after this point fail. A failed read yields NULL, and its reason is
    // found in cm.lasterr.
    fake_cm.block_error = "Em(12). Target rejected debug access at location 0x60000000";
    r = Script("io.fprintf io.out \"%v [%s]\\n\" <(mem.read (cm.debugmem!) 0x60000000 4!), cm.lasterr>!\n");
    EXPECT_NE(r.out.find("NULL [Em(12). Target rejected debug access at location 0x60000000]"), std::string::npos)
        << r.out << r.err;
    // Without a chip the objects have no length and read nothing.
    fake_cm.mem_calls.clear();
    r = Script("io.fprintf io.out \"%v\\n\" <(mem.read (cm.debugmem!) 0x20000000 4!)>!\n", nullptr);
    EXPECT_NE(r.out.find("NULL"), std::string::npos) << r.out << r.err;
    // A failed read gives NULL as well, so the empty call list is what proves that no access was
    // tried.
    EXPECT_TRUE(fake_cm.mem_calls.empty());
}

// The unit is the power of two of the item size: 0, 1 and 2 give items of 1, 2 and 4 bytes, so the
// same 4 bytes go as 4, 2 or 1 items. With no unit set, and again after -1, this read goes as one
// word. NULL asks for the current unit without changing it.
TEST_F(MemCommands, MemunitChoosesTheWidthOfDebugmem) {
    script_run_t r = Script(
        "mem.read (cm.debugmem!) 0x20000000 4\n"
        "cm.memunit 0\nmem.read (cm.debugmem!) 0x20000000 4\n"
        "cm.memunit 1\nmem.read (cm.debugmem!) 0x20000000 4\n"
        "cm.memunit 2\nmem.read (cm.debugmem!) 0x20000000 4\n"
        "io.fprintf io.out \"bad %v now %v\\n\" <(cm.memunit 3!), (cm.memunit NULL!)>!\n"
        "io.fprintf io.out \"unset %v errors %d\\n\" <(cm.memunit (-1)!), (parse.errors!)>!\n"
        "mem.read (cm.debugmem!) 0x20000000 4\n");
    EXPECT_EQ(fake_cm.mem_calls, (std::vector<call>{{'r', 0x20000000, 1, 4},
                                                    {'r', 0x20000000, 4, 1},
                                                    {'r', 0x20000000, 2, 2},
                                                    {'r', 0x20000000, 1, 4},
                                                    {'r', 0x20000000, 1, 4}}));
    // The refused 3 leaves the unit at 2. It is also the one error counted in the next check, so
    // setting -1 counts none.
    EXPECT_NE(r.out.find("bad 2 now 2"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("unset 2 errors 1"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("-1, 0, 1, 2 - not 3"), std::string::npos) << r.err;
}

// Follows rows through their life: queued, filled by the flush, readable after it, and dropped
// when the next read starts a new batch. That is why the last count is 1 and not 4.
TEST_F(MemCommands, QueuedReadsAreFilledByTheBatch) {
    script_run_t r = Script(
        "memap.rw1q 0x20000000\nmemap.rw1q 0x20000000\nmemap.rw1q 0x20000010\n"
        "io.fprintf io.out \"before %v %v\\n\" <(memap.reads!), (memap.queue!)>!\n"
        "io.fprintf io.out \"get %v\\n\" <(memap.rw1get 0x20000000!)>!\n"
        "io.fprintf io.out \"flush %v\\n\" <(memap.flush!)>!\n"
        "io.fprintf io.out \"after 0x%X 0x%X %v\\n\" <(memap.rw1get 0x20000000!), (memap.rw1get 0x20000010!), "
        "(memap.rw1get 0x20000040!)>!\n"
        "memap.rw1q 0x20000004\n"
        "io.fprintf io.out \"new batch %v\\n\" <(memap.reads!)>!\n");
    // Two reads of one address take two rows. The addresses are printed in decimal, 536870912
    // being 0x20000000, and an unfilled row shows its data as 0xFFFFFFFF.
    EXPECT_NE(r.out.find("before 3 <[addr=536870912, filled=FALSE, data=4294967295, rc=NULL], "
                         "[addr=536870912, filled=FALSE, data=4294967295, rc=NULL], "
                         "[addr=536870928, filled=FALSE, data=4294967295, rc=NULL]>"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("get NULL"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("flush TRUE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("after 0x3020100 0x13121110 NULL"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("new batch 1"), std::string::npos) << r.out;
    // Asking before the flush and asking for an address that was not queued both give NULL; the
    // message tells them apart.
    EXPECT_NE(r.err.find("queued request for read at 0x20000000 not fulfilled yet"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("queued request for read at 0x20000040 not found"), std::string::npos) << r.err;
}

// A failed queuing gives back only the row it took: the earlier reads of the same address
// keep their rows, and the batch fills them.
TEST_F(MemCommands, FailedQueuingFreesOnlyItsOwnRow) {
    const char* script =
        "memap.rw1q 0x20000000\nmemap.rw1q 0x20000000\n"
        "set third memap.rw1q 0x20000000!\n"
        "io.fprintf io.out \"third %v [%s]\\n\" <third, cm.lasterr>!\n"
        "memap.flush\n"
        "set q memap.queue!\n"
        "io.fprintf io.out \"reads %v data 0x%X 0x%X\\n\" <(memap.reads!), q.0.data, q.1.data>!\n";
    // Two reads queue; the third is refused.
    fake_cm.queue_error = "Em(08). Invalidly aligned address or size for read/write.";
    // The session layer accepts accesses until its queue holds two, so the limit of 2 lets the
    // first two reads through and hits the third.
    fake_cm.queue_error_after = 2;
    script_run_t r = Script(script);
    EXPECT_NE(r.out.find("third FALSE [Em(08). Invalidly aligned address or size for read/write.]"),
              std::string::npos)
        << r.out << r.err;
    // Both earlier rows must hold the word. Freeing by address instead of by row would have given
    // up one of them, since all three reads name 0x20000000.
    EXPECT_NE(r.out.find("reads 2 data 0x3020100 0x3020100"), std::string::npos) << r.out << r.err;
}

// A failed flush marks the rows as filled and puts the error in their rc. rw1get then answers
// FALSE with that text, which keeps a failed read distinct from one still waiting or unknown,
// where it gives NULL.
TEST_F(MemCommands, AFailedBatchMarksEveryRow) {
    fake_cm.flush_error = "Em(19). Communications with DAP fails - is probe connected to a target?";
    // cm.lasterr is set to NULL after the flush, so the text printed next must have been put there
    // by rw1get from the row.
    script_run_t r = Script(
        "memap.rw1q 0x20000000\nmemap.rw1q 0x20000004\n"
        "io.fprintf io.out \"flush %v\\n\" <(memap.flush!)>!\n"
        "set cm.lasterr NULL\n"
        "io.fprintf io.out \"get %v [%s]\\n\" <(memap.rw1get 0x20000004!), cm.lasterr>!\n"
        "set q memap.queue!\n"
        "io.fprintf io.out \"rc %v [%s] [%s]\\n\" <q.0.filled, q.0.rc, q.1.rc>!\n");
    EXPECT_NE(r.out.find("flush FALSE"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("get FALSE [Em(19). Communications with DAP fails - is probe connected to a target?]"),
              std::string::npos)
        << r.out << r.err;
    const std::string text = "[Em(19). Communications with DAP fails - is probe connected to a target?]";
    EXPECT_NE(r.out.find("rc TRUE " + text + " " + text), std::string::npos) << r.out << r.err;
}

TEST_F(MemCommands, ImmediateAccessesRunTheQueueToo) {
    script_run_t r = Script(
        "memap.ww1q 0x20000008 0x11223344\nmemap.rw1q 0x20000008\n"
        "io.fprintf io.out \"rw1 0x%X\\n\" <(memap.rw1 0x20000000!)>!\n"
        "io.fprintf io.out \"ww1 %v\\n\" <(memap.ww1 0x2000000C 0x55667788!)>!\n");
    // rw1 reads at once (its own word read); the stand-in's word read does not run the queue,
    // so only ww1's flush carries the queued write.
    EXPECT_NE(r.out.find("rw1 0x3020100"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("ww1 TRUE"), std::string::npos) << r.out << r.err;
    // One flush has to carry the earlier queued write, the queued read and the write of ww1
    // itself.
    EXPECT_EQ(fake_cm.flushes, 1);
    // The lowest byte of a word lies at its own address, so 0x55667788 shows 0x88 at offset 0xC
    // and 0x11223344 shows 0x44 at offset 8.
    EXPECT_EQ(fake_cm.memory[0xC], 0x88);
    EXPECT_EQ(fake_cm.memory[0x8], 0x44);
}

// A bus fault is reported, not counted, and the value read still comes back; the queued
// reads of the batch it ran have failed with the fault text.
TEST_F(MemCommands, ImmediateReadAfterABusFaultGivesItsValue) {
    // Raises the fault flag beside a normal result: the word is still delivered and no error text
    // is returned.
    fake_cm.read_fault = true;
    script_run_t r = Script(
        "memap.rw1q 0x20000000\n"
        "io.fprintf io.out \"rw1 %s %v errors %d\\n\" <(typename (memap.rw1 0x20000004!)!), cm.lasterr, "
        "(parse.errors!)>!\n"
        "set q memap.queue!\n"
        "io.fprintf io.out \"filled %v\\n\" <q.0.filled>!\n"
        "io.fprintf io.out \"get %v [%s]\\n\" <(memap.rw1get 0x20000000!), cm.lasterr>!\n");
    // The type int shows that a value came back, while NULL and 0 show that the fault set neither
    // cm.lasterr nor the error count.
    EXPECT_NE(r.out.find("rw1 int NULL errors 0"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("filled TRUE"), std::string::npos) << r.out << r.err;
    // The address in this text is fixed in the session layer and is not that of the read.
    EXPECT_NE(r.out.find("get FALSE [Em(12). Target rejected debug access at location 0x00000000]"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.err.find("bus error signalled"), std::string::npos) << r.err;
}

TEST_F(MemCommands, TheTableHoldsExactly500Reads) {
    // The range includes both ends, so 500 reads are queued, from 0x20000000 to 0x200007CC. The
    // next one is refused by the table, not by the layer beneath, and the count stays at 500.
    script_run_t r = Script(
        "for <0 .. 499> [i]:{memap.rw1q (0x20000000 + 4 * i)!}\n"
        "io.fprintf io.out \"full %v [%s] %v\\n\" <(memap.rw1q 0x20000000!), cm.lasterr, (memap.reads!)>!\n"
        "memap.rdforget\n"
        "io.fprintf io.out \"forgot %v\\n\" <(memap.reads!)>!\n");
    EXPECT_NE(r.out.find("full FALSE [memap: queued read table full (500 reads) - flush or forget them first] 500"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("forgot 0"), std::string::npos) << r.out << r.err;
    // rdforget empties the table alone. The 500 accesses already handed to the session layer stay
    // in its queue until a flush.
    EXPECT_EQ(fake_cm.queued.size(), 500u);
}

// The same 24 bytes come as one chunk but as two segments of 16 and 8 bytes, so the results show
// which list a command walks. 536875008 is 0x20001000, and the second segment follows 16 bytes
// later.
TEST_F(MemCommands, ElfWalksBindEachChunkAndStopAtFalse) {
    fake_cm.elf_chunks = {{false, 0, 0x20001000, std::vector<std::uint8_t>(24, 1)}};
    fake_cm.elf_segments = {{false, 0, 0x20001000, std::vector<std::uint8_t>(16, 1)},
                            {true, 0, 0x20001010, std::vector<std::uint8_t>(8, 2)}};
    // The callback's last value decides whether the walk goes on. The segdata form passes the
    // bytes themselves as fourth argument, hence len s, where the info forms pass a length.
    script_run_t r = Script(
        "set n 0\nset seen <>\n"
        "func show [d, i, b, l]:{n = n + 1; seen.(len seen!) = <d, i, b, l>; TRUE}\n"
        "io.fprintf io.out \"info %v %d %v\\n\" <(cm.forelfinfo show \"x.elf\"!), n, seen>!\n"
        "set n 0\nset seen <>\n"
        "io.fprintf io.out \"seginfo %v %d %v\\n\" <(cm.forelfseginfo show \"x.elf\"!), n, seen>!\n"
        "set lens <>\n"
        "io.fprintf io.out \"segdata %v %v\\n\" <(cm.forelfsegdata [d, i, b, s]:{lens.(len lens!) = len s!; TRUE} "
        "\"x.elf\"!), lens>!\n"
        "set n 0\n"
        "io.fprintf io.out \"stop %v %d\\n\" <(cm.forelfseginfo [d, i, b, l]:{n = n + 1; FALSE} \"x.elf\"!), n>!\n");
    EXPECT_NE(r.out.find("info TRUE 1 <<FALSE, 0, 536875008, 24>>"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("seginfo TRUE 2 <<FALSE, 0, 536875008, 16>, <TRUE, 0, 536875024, 8>>"), std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("segdata TRUE <16, 8>"), std::string::npos) << r.out << r.err;
    // FALSE from the callback ends the walk after the first segment and becomes the command's own
    // result.
    EXPECT_NE(r.out.find("stop FALSE 1"), std::string::npos) << r.out << r.err;
}

// Wrong arguments give NULL and count as errors: a function with three parameters, a number in
// place of the function, a number in place of the file name. A file that cannot be read gives
// FALSE instead.
TEST_F(MemCommands, ElfWalkArgumentsAreCheckedBeforeTheFile) {
    script_run_t r = Script(
        "io.fprintf io.out \"three %v\\n\" <(cm.forelfinfo [a, b, c]:{TRUE} \"x.elf\"!)>!\n"
        "io.fprintf io.out \"bad %v %v\\n\" <(cm.forelfinfo 3 \"x\"!), (cm.forelfdata [a, b, c, d]:{TRUE} 3!)>!\n"
        "io.fprintf io.out \"errors %d\\n\" <(parse.errors!)>!\n");
    EXPECT_NE(r.out.find("three NULL"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("bad NULL NULL"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("errors 3"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("it takes 3"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("syntax - <fn> <file> - <fn> <isdata> <ix> <base> <len>! for every chunk in <file> ordered"),
              std::string::npos)
        << r.err;
    // Still 0 after three refused commands, so the arguments were rejected before the file was
    // touched.
    EXPECT_EQ(fake_cm.elf_walks, 0);
    fake_cm.elf_readable = false;
    r = Script("io.fprintf io.out \"unreadable %v\\n\" <(cm.forelfinfo [a, b, c, d]:{TRUE} \"x.elf\"!)>!\n");
    EXPECT_NE(r.out.find("unreadable FALSE"), std::string::npos) << r.out << r.err;
}

// A string or NULL where an int belongs yields NULL, counts one error per command and queues
// nothing.
TEST_F(MemCommands, MemapArgumentsAreInts) {
    script_run_t r = Script(
        "io.fprintf io.out \"%v %v\\n\" <(memap.ww1 \"a\" 1!), (memap.rw1 NULL!)>!\n"
        "io.fprintf io.out \"errors %d\\n\" <(parse.errors!)>!\n");
    EXPECT_NE(r.out.find("NULL NULL"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("errors 2"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("syntax - <addr> <val> - write 32-bit value to address immediately"), std::string::npos)
        << r.err;
    EXPECT_TRUE(fake_cm.queued.empty());
}

}  // namespace
