// A gtest fixture that runs dbgtool's script session in-process over the scripted
// session-object layer: each Script call writes a Mox file into a scratch folder, runs the
// session on it and hands back what it printed.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "dbgtool_session/fake_cm_target.h"
#include "stub_base/options.h"
#include "dbgtool_script/script_session.h"

struct script_run_t {
    std::string out;
    std::string err;
};

class ScriptFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fake_cm_reset();
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/cmscriptXXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        dir = buf.data();
        setenv("HOME", dir.c_str(), 1);
        unsetenv("DBGTOOL_PROLOG");
        unsetenv("DBGTOOL_RC");
        unsetenv("DBGTOOL_PATH");
        gr.package = "SIMCM4";
        gr.vendor = "Bralt";
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }

    script_run_t Script(const std::string& text, Chip_supp* chip = fake_chip()) {
        std::string path = dir + "/s.mx";
        // The built-in prolog prints integers above 1023 in hex; the scripts compare decimal
        // output, so each first puts the interpreter's threshold back (on its first line, so
        // that line numbers in messages stay the script's own).
        std::ofstream(path) << "int_fmt_hexbits old_hexbits!;" << text;
        const char* words[] = {path.c_str(), nullptr};
        std::fflush(stdout);
        std::fflush(stderr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Chip_supp* held = chip;
        run_script_session(held, &cp, &gr, nullptr, 1, words);
        std::fflush(stdout);
        std::fflush(stderr);
        return script_run_t{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    }

    std::string dir;
    chip_params_t cp;
    Gdb_remote gr;
};

// The lines of text that hold part.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}
