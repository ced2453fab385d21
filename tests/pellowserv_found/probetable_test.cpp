// Probe table reading: field rules, comments and line ends, bad rows and their warning,
// long descriptions and the table shipped beside the server.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "source/pellow/pellow_enum.h"

namespace {

// A Table parses its text on construction, keeps the rows, their count and whatever went to
// stderr, and frees the rows when it goes out of scope. Tests write a small table as a string and
// check fields and warnings, so no file is needed except in the last test, which loads the shipped
// table. A Table must not be copied, because both copies would free the same rows.
struct Table {
    t_USBVIDPID* rows = nullptr;
    int n = 0;
    std::string err;
    explicit Table(const std::string& text) {
        testing::internal::CaptureStderr();
        n = ParseProbeTableText(text.data(), text.size(), "/x/Scripts/probetable.csv", &rows);
        err = testing::internal::GetCapturedStderr();
    }
    // Also runs when a failed ASSERT leaves the test early, since ASSERT returns from the test
    // body.
    ~Table() { FreeProbeTable(rows, n); }
};

TEST(ProbeTable, GenericRowQuotedOrNot) {
    // Three spellings of one row: blanks without quotes, quotes without blanks or a final line
    // end, and tabs, padded quotes, surplus fields and a CRLF end.
    for (const char* text : {"0x0D28, 0x0204, 64, 1, 1, 1, 0, 0, CMSIS-DAP, 0xFF00, -1, -1\n",
                             "0x0D28,0x0204,64,1,1,1,0,0,\"CMSIS-DAP\",0xFF00,-1,-1",
                             "  0x0D28 ,\t0x0204, 64, 1, 1, 1, 0, 0,  \"CMSIS-DAP\"  , 0xFF00, -1, -1, extra, 7\r\n"}) {
        Table t(text);
        ASSERT_EQ(t.n, 1) << text;
        const t_USBVIDPID& r = t.rows[0];
        EXPECT_EQ(r.VID, 0x0D28);
        EXPECT_EQ(r.PID, 0x0204);
        EXPECT_EQ(r.PacketSize, 64);
        EXPECT_EQ(r.HasSWD, 1);
        EXPECT_EQ(r.HasJTAG, 1);
        EXPECT_EQ(r.HasSWV, 1);
        EXPECT_EQ(r.HasETM, 0);
        EXPECT_EQ(r.HasBOOTCTRL, 0);
        ASSERT_NE(r.Description, nullptr);
        EXPECT_STREQ(r.Description, L"CMSIS-DAP");
        EXPECT_EQ(r.UsagePage, 0xFF00);
        EXPECT_EQ(r.InterfaceNumber, -1);
        // The column holds -1 as in the interface column, but this field is an unsigned 16-bit one
        // and reads 0xFFFF, while InterfaceNumber keeps its sign.
        EXPECT_EQ(r.ReleaseNumber, 0xFFFF);
        EXPECT_EQ(t.err, "");
        // The array has one record more than n counts, which is why index 1 may be read here.
        EXPECT_EQ(t.rows[1].VID, 0) << "spare zeroed record";
    }
}

TEST(ProbeTable, FieldRules) {
    Table t(
        "// header\n"
        "   // indented comment\n"
        "0x1209, 0xDA42, 512, 1, 1, 1, 0, 0, \"\", 0, 1, 0x0100\n"   // empty quotes: no description
        "\n"
        "010, 10, 0x10, 1, 0, 0, 0, 0, PELLOW, 0, 2, 3\n"              // octal, decimal, hex
        "// between rows\r"
        "1,2,64,1,1,1,0,0,,,CMSIS-DAP,0xFF00,-1,-1\r"                  // comma run is one separator
        "0x1,0x2,3x,1,1,1,0,0,D,0,0,0\n"                               // characters after a number are ignored
        "0x10000, 0x1FFFF, 70000, 257, 1, 1, 1, 1, D, 0x1FF00, 0x100000000, -2\n");  // cut to width
    // Comments and the blank line add no rows. A lone carriage return must end a line, or the row
    // after "// between rows" would be swallowed by that comment.
    ASSERT_EQ(t.n, 5) << t.err;
    // Empty quotes give a null pointer, not an empty string, yet they still fill the column: the
    // interface and release values after them land in their own fields.
    EXPECT_EQ(t.rows[0].Description, nullptr);
    EXPECT_EQ(t.rows[0].InterfaceNumber, 1);
    EXPECT_EQ(t.rows[0].ReleaseNumber, 0x100);
    // A leading zero means octal, so 010 is 8, while 10 is 10 and 0x10 is 16.
    EXPECT_EQ(t.rows[1].VID, 8);
    EXPECT_EQ(t.rows[1].PID, 10);
    EXPECT_EQ(t.rows[1].PacketSize, 16);
    // Three commas count as one separator, so leaving a column blank shifts the later ones; a row
    // without a description needs the empty quotes of the first row.
    EXPECT_STREQ(t.rows[2].Description, L"CMSIS-DAP");
    EXPECT_EQ(t.rows[2].UsagePage, 0xFF00);
    EXPECT_EQ(t.rows[3].PacketSize, 3);
    // Values too big for a field lose their upper bits: 0x10000 becomes 0, 0x1FFFF becomes 0xFFFF,
    // 70000 becomes 4464, 257 becomes 1 and -2 becomes 0xFFFE. Such rows are not reported as bad.
    EXPECT_EQ(t.rows[4].VID, 0);
    EXPECT_EQ(t.rows[4].PID, 0xFFFF);
    EXPECT_EQ(t.rows[4].PacketSize, 70000 & 0xFFFF);
    EXPECT_EQ(t.rows[4].HasSWD, 1);
    EXPECT_EQ(t.rows[4].UsagePage, 0xFF00);
    EXPECT_EQ(t.rows[4].InterfaceNumber, 0);
    EXPECT_EQ(t.rows[4].ReleaseNumber, 0xFFFE);
}

TEST(ProbeTable, BadRowsAreReportedAndSkipped) {
    Table t(
        "// comment\n"
        "0x0D28, 0x0204, 64, 1, 1, 1, 0, 0, CMSIS-DAP, 0xFF00, -1, -1\n"
        "0x0D28, 0x0205, 64, 1, 1, 1, 0, 0, CMSIS-DAP, 0xFF00, -1, abc\n"
        "0x0D28, 0x0206, 64, 1, 1, 1, 0, 0, CMSIS-DAP, 0xFF00, -1, -1\n"
        "0x0D28, 0x0207, 64\n"
        "x, 0x0208, y, 1, 1, 1, 0, 0, CMSIS-DAP, 0xFF00, -1, -1\n");
    // Good rows are stored without gaps: 0x0206 follows 0x0204 directly although a bad row stood
    // between them.
    ASSERT_EQ(t.n, 2);
    EXPECT_EQ(t.rows[0].PID, 0x0204);
    EXPECT_EQ(t.rows[1].PID, 0x0206);
    // The bad rows are the third, fifth and sixth lines of the text but are reported as 2, 4 and
    // 5. A short row names its first missing field, and the last row, with two bad fields, names
    // just the first.
    EXPECT_EQ(t.err,
              "Ws: pellow API - Syntax error reading line 2 of probe table /x/Scripts/probetable.csv - first bad field "
              "was for Release Number\n"
              "Ws: pellow API - Syntax error reading line 4 of probe table /x/Scripts/probetable.csv - first bad field "
              "was for Has SWD\n"
              "Ws: pellow API - Syntax error reading line 5 of probe table /x/Scripts/probetable.csv - first bad field "
              "was for VID\n");
}

TEST(ProbeTable, LongDescriptionKeepsFirst255) {
    std::string desc(400, 'D');
    Table t("1, 2, 64, 1, 1, 1, 0, 0, " + desc + ", 0, -1, -1\n");
    ASSERT_EQ(t.n, 1);
    ASSERT_NE(t.rows[0].Description, nullptr);
    EXPECT_EQ(std::wcslen(t.rows[0].Description), PROBETABLE_DESCRIPTION_MAX);
    // The 145 characters beyond the limit are skipped, not read as the next column, so the last
    // field still arrives intact.
    EXPECT_EQ(t.rows[0].ReleaseNumber, 0xFFFF);
}

TEST(ProbeTable, EmptyAndCommentOnlyTables) {
    for (const char* text : {"", "// only\n// comments\n\n   \n", "\r\r\n\n"}) {
        Table t(text);
        EXPECT_EQ(t.n, 0);
        // A table without rows still gets an allocation, so a null pointer is not the sign of an
        // empty table; n is.
        EXPECT_NE(t.rows, nullptr);
        EXPECT_EQ(t.err, "");
    }
}

TEST(ProbeTable, TrimAndContainment) {
    char a[] = "  \t x y \r\n";
    // Blanks are taken from the ends only; the one between x and y stays.
    EXPECT_STREQ(TrimWhiteSpace(a), "x y");
    char b[] = "   ";
    EXPECT_STREQ(TrimWhiteSpace(b), "");
    EXPECT_TRUE(pellow_WideContainsNoCase(L"Bench cmsis-dap v2", L"CMSIS-DAP"));
    // Differs from wcsstr, which finds an empty string in every text: here an empty pattern
    // matches nothing.
    EXPECT_FALSE(pellow_WideContainsNoCase(L"Bench", L""));
    EXPECT_FALSE(pellow_WideContainsNoCase(nullptr, L"X"));
}

TEST(ProbeTable, ShippedTableLoadsBesideTheExecutable) {
    t_USBVIDPID* rows = nullptr;
    testing::internal::CaptureStderr();
    int n = ParseProbeTableCSV(&rows);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Rows may be added to the shipped table, but its first two must keep their place and contents
    // for the checks below.
    ASSERT_GE(n, 3);
    EXPECT_EQ(rows[0].VID, 0x1209);
    EXPECT_EQ(rows[0].PacketSize, 512);
    EXPECT_STREQ(rows[0].Description, L"CMSIS-DAP#WINUSB");
    EXPECT_EQ(rows[1].PacketSize, 64);
    EXPECT_EQ(rows[1].UsagePage, 0xFF00);
    EXPECT_STREQ(rows[1].Description, L"CMSIS-DAP");
    FreeProbeTable(rows, n);
}

}  // namespace
