// GDB's first packets while the target is still being connected: GDB gives each packet a
// few seconds, and a probe connect on a busy machine can take longer. The answers that
// depend on nothing but the server itself (vMustReplyEmpty, QStartNoAckMode, '!', and
// qSupported where its reply is the same for every core) go out at once from a thread of
// their own; the first other packet waits, with every byte after it, for the session. An
// early answer is always the one the session would give: GDB asks once and keeps it.
#pragma once
#include <atomic>
#include <string>
#include <thread>

class GdbChannel;

class GdbEarlyAnswers {
public:
    GdbEarlyAnswers() = default;
    ~GdbEarlyAnswers() { Stop(); }
    GdbEarlyAnswers(const GdbEarlyAnswers&) = delete;
    GdbEarlyAnswers& operator=(const GdbEarlyAnswers&) = delete;

    // Starts answering on the channel; supported is the qSupported reply, or empty when
    // that reply depends on the core (qSupported then waits for the session).
    void Start(GdbChannel* channel, std::string supported);
    // Stops answering; the bytes read and not answered go back to the channel's input.
    void Stop();
    // The number of packets answered so far (read after Stop).
    int answered() const { return answered_; }

private:
    void Run();
    // Answers the complete packets at the front of input_; false once a packet (or byte)
    // is left for the session.
    bool AnswerHeld();
    void Send(const std::string& payload);

    GdbChannel* channel_ = nullptr;
    std::string supported_;
    std::string input_;
    std::string last_;  // the last reply, for a NAK
    std::atomic<bool> stop_{false};
    std::thread thread_;
    int answered_ = 0;
};

// The process's early answers, started once GDB's first bytes have arrived (by main, and by
// the session driver after a new connection) and stopped by the session driver once the
// target is connected.
extern GdbEarlyAnswers gdb_early;
