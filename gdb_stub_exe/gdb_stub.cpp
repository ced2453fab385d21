// main of the debug server, built twice: as qorstub (the GDB stub, default operation 0)
// and as dbgtool (the script-driven form, default operation 13). It gathers and parses the
// options, settles the message outputs and directory lists, opens the GDB channel when a
// GDB session is wanted, and runs the session driver.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/path_util.h"
#include "flash_bralt/flash_program.h"
#include "gdb_remote/gdb_channel.h"
#include "gdb_remote/gdb_early.h"
#include "gdb_remote/gdb_sp_rem.h"
#include "gdb_remote/telnet_service.h"
#include "gdb_stub_exe/option_parse.h"
#include "gdb_stub_exe/pending_services.h"
#include "stub_base/stub_log.h"
#include "gdb_stub_exe/stub_signals.h"
#include "gdb_stub_exe/target_report.h"

#ifndef PELLOW_DBGTOOL
#define PELLOW_DBGTOOL 0
#endif

namespace {

constexpr int VERSION_MAJOR = 11;
constexpr int VERSION_MINOR = 10;
constexpr int BUILD_NUMBER = 731;

// The option records live for the whole process.
flash_request_t flash_request;
stub_request_t stub_request;
chip_params_t chip_params;
Gdb_remote gdb_remote;

// Channel texts end in a newline; the lines that quote them add their own.
int trimmed_length(const char* text) {
    if (text == nullptr) return 0;
    std::size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
    return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
#if PELLOW_DBGTOOL
    stub_build = {OP_SCRIPT, "DBGTOOL_OPTS", "DBGTOOL_FLASHDIR"};
#else
    stub_build = {OP_GDB_SERVER, "QORSTUB_OPTS", "QORSTUB_FLASHDIR"};
#endif
    // 1. Trace mask; no message port yet.
    startup_trace_mask = trace_mask_from_text(std::getenv("FMK_DEBUG_TRACE"));
    stub_log_state.msg_port_fd = -1;

    // 2. Program name, options-variable words, arguments.
    static const char* args[STUB_ARGV_MAX];
    int nargs = prepend_env_options(argc, argv, args, STUB_ARGV_MAX);
    if (nargs < 0) return 1;
    const char* program = args[0];
    const char* program_name = ExtractNameFromPath(program);
    if (program_name == nullptr) program_name = program;

    // 3. Options.
    int msg_port = 0;
    const char* gdb_socket = nullptr;
    int word_count = nargs;
    const char** words = args;
    if (!parse_args(&flash_request, &stub_request, &chip_params, &gdb_remote, &msg_port,
                    &gdb_socket, &word_count, &words, &gdb_server)) {
        flash_request_free(&flash_request);
        return 1;
    }

    // 4. Usage.
    if (stub_request.help) {
        print_usage(program_name);
        flash_request_free(&flash_request);
        return 0;
    }

    // 5. Switches into the GDB server object and the configuration record.
    gdb_server.progress = chip_params.progress;
    gdb_server.mi_mode = chip_params.is_mi;
    gdb_server.kill_server = chip_params.kill_server;
    gdb_server.cache_reads = chip_params.cache_enable;
    gdb_server.target_report = target_report;
    gdb_remote.operation = flash_request.operation;

    // 6. Standard error onto a file; the old stream stays when it cannot be opened.
    const char* err_file = stub_request.err_file;
    if (err_file != nullptr && err_file[0] != '\0' && std::strcmp(err_file, "-") != 0) {
        FILE* f = open_for_writing(err_file);
        if (f == nullptr || dup2(fileno(f), STDERR_FILENO) < 0) {
            std::fprintf(stderr, "Wa: couldn't open '%s' to write output to - ingored - %s\n",
                         err_file, std::strerror(last_errno()));
        }
        if (f != nullptr) std::fclose(f);
    }
    // A standard error pipe whose reader leaves must not end the program at a direct write.
    stderr_pipe_guard_install();

    int result = 0;
    bool gdb_wanted = false;
    bool driver_missing = false;

    // 7. Log file.
    const char* log_name = stub_request.log_file;
    if (log_name != nullptr) {
        if (log_name[0] == '\0' || std::strcmp(log_name, "-") == 0) {
            stub_log_state.log_file = stderr;
        } else {
            stub_log_state.log_file = open_for_writing(log_name);
            if (stub_log_state.log_file == nullptr) {
                std::fprintf(stderr, "Ea: Unable to open log file: %s - %s\n", log_name, std::strerror(errno));
                result = 1;
            }
        }
    }

    // 8. Message port.
    if (result == 0) {
        if (msg_port == 0) {
            msg_hook = stub_log;
        } else {
            char why[256];
            if (!msg_port_open("localhost", msg_port, why, sizeof why)) {
                std::fprintf(stderr, "Ea: Cannot open GDB connection on localhost:%d - %s\n",
                             msg_port, why);
                result = 1;
            }
        }
    }
    if (result != 0) {
        if (stub_log_state.log_file != nullptr && stub_log_state.log_file != stderr)
            std::fclose(stub_log_state.log_file);
        stub_log_state.log_file = nullptr;
        flash_request_free(&flash_request);
        return 1;
    }

    // 9. Effective options.
    if (stub_request.echo_args) {
        char text[EFFECTIVE_OPTIONS_SIZE];
        format_effective_options(text, sizeof text, &flash_request, &stub_request, &chip_params,
                                 &gdb_remote, msg_port, word_count, words);
        msg_print(stderr, "Ns: Effective options %s\n", text);
    }

    // 10. - 11. Vendor default and the timing base.
    if (gdb_remote.vendor == nullptr) gdb_remote.vendor = "Bralt";
    timing_start();

    // 12. Default flash-driver directory.
    if (!stub_request.no_flash_dir_default && !stub_request.flash_default_added)
        gdb_remote.AddDefaultFlashDir();

    // 13. The default flash driver must be on the flash-driver list.
    const char* driver = gdb_remote.flash_driver;
    if (driver != nullptr && driver[0] != '\0') {
        char path[1024];
        std::size_t n = gdb_remote.flash_dirs->FindPath(path, sizeof path, driver, "rb");
        if (n < 1 || n > sizeof path) {
            driver_missing = true;
            msg_print(stderr, "Ea: Can't find the default flash driver '%s' in a flash directory\n",
                      driver);
            msg_print(stderr, "Ea: Flash driver directories%s\n",
                      gdb_remote.flash_dirs->IsEmpty() ? " - none set" : ":");
            gdb_remote.flash_dirs->Print(msg_print, stderr, "Ea: --flash-dir \"", "\"\n", "");
        }
    }

    if (!driver_missing) {
        // 14. Default part-description directory.
        if (!stub_request.no_x_bin && !stub_request.part_default_added)
            gdb_remote.AddDefaultPartDir();

        // 15. Directory listing.
        if (stub_request.info_paths) {
            msg_print(stderr, "Ns: Flash driver directories%s\n",
                      gdb_remote.flash_dirs->IsEmpty() ? " - none set" : ":");
            gdb_remote.flash_dirs->Print(msg_print, stderr, "Ns:   --flash-dir \"", "\"\n", "");
            msg_print(stderr, "Ns: Part information directories%s\n",
                      gdb_remote.part_dirs->IsEmpty() ? " - none set" : ":");
            gdb_remote.part_dirs->Print(msg_print, stderr, "Ns:   -x \"", "\"\n", "");
        }

        // 16. Run methods.
        if (stub_request.hard_reset) {
            gdb_remote.flash_run = "hard";
            gdb_remote.ram_run = "hard";
        } else {
            default_reset_methods(&gdb_remote, &stub_request.run_methods);
        }
    }
    if (driver_missing) {
        result = 1;
        goto cleanup;
    }

    // 17. Banner.
    msg_print(stderr, "Ns: Quenfield IDE PellowMulti Driver v%d.%d (%s %s - %s build %d)\n",
              VERSION_MAJOR, VERSION_MINOR, __DATE__, __TIME__, program_name, BUILD_NUMBER);

    // 18. Version only.
    if (stub_request.version_only) goto cleanup;

    // 19. The GDB channel, or attach for a connect-only run or a region listing.
    gdb_wanted = flash_request.operation == OP_GDB_SERVER && !stub_request.info_paths &&
                 !stub_request.hard_reset;
    if (gdb_wanted) {
        gdb_signals_install();
        pipe_signal_install();
        gdb_channel = new GdbChannel();
        gdb_channel->stop_flag = &gdb_stop_signal;
        telnet_stop_flag = &gdb_stop_signal;
        // SIGTERM or SIGINT during a flash load or verify ends it at the next driver step.
        flash_interrupt_requested = [] { return gdb_stop_signal != 0; };
        // The target is left alone until a GDB is there and has spoken: on a TCP port the
        // first connection is accepted, then its first bytes are waited for.
        gdb_channel->Open(gdb_socket);
        if (gdb_channel->failed) {
            const char* why = gdb_channel->failure_text != nullptr ? gdb_channel->failure_text : "";
            if (gdb_socket != nullptr)
                msg_print(stderr, "Ec: (%s) Unable to setup '%s': %.*s\n", program, gdb_socket,
                          trimmed_length(why), why);
            else
                msg_print(stderr, "Ec: (%s) Unable to setup stdio as pipe: %.*s\n", program,
                          trimmed_length(why), why);
            result = 1;
            goto restore;
        }
        if (!gdb_channel->WaitFirstInput()) {
            const char* why = gdb_channel->failure_text != nullptr ? gdb_channel->failure_text : "";
            msg_print(stderr, "Ec: (%s) exiting before 1st message: %.*s\n", program,
                      trimmed_length(why), why);
            result = 1;
            goto restore;
        }
        // GDB's start-up packets are answered while the target is being connected.
        gdb_early.Start(gdb_channel, gdb_supported_early_reply());
    } else if (flash_request.operation == OP_CONNECT || flash_request.operation == OP_REGIONS) {
        gdb_remote.attach = true;
    }

    // 20. - 21. Probe speed and the first progress line.
    if (gdb_remote.speed_khz == 0) gdb_remote.speed_khz = 3000;
    if (chip_params.progress) msg_print(stderr, "Pc: (  0) Reading remote configuration\n");

    // 22. Sessions.
    {
        bool restart = false;
        do {
            restart = false;
            result = chip_service(&restart, program, &flash_request, &stub_request, &chip_params,
                                  &gdb_remote, msg_port, &gdb_server, gdb_socket, word_count,
                                  words);
        } while (result == 0 && restart);
    }

restore:
    gdb_early.Stop();
    // 23. Dispositions from before the GDB session.
    if (gdb_wanted) {
        flash_interrupt_requested = nullptr;
        pipe_signal_restore();
        gdb_signals_restore();
    }

cleanup:
    // 24. Clean-up.
    msg_port_close(msg_port);
    if (stub_log_state.log_file != nullptr && stub_log_state.log_file != stderr)
        std::fclose(stub_log_state.log_file);
    stub_log_state.log_file = nullptr;
    flash_request_free(&flash_request);
    delete gdb_channel;
    gdb_channel = nullptr;
    return result;
}
