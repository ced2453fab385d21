// Line reading of the console and telnet sessions: bytes arrive in whatever pieces the
// stream delivers, and lines come out whole. CR, LF, CRLF and the end of the stream end a
// line; a line longer than the session's limit is refused whole (one event, nothing of it
// runs); ^C and, on telnet, the Interrupt Process command are interrupts; telnet option
// negotiation is dropped.
#pragma once
#include <cstddef>
#include <deque>
#include <string>

class Server_LineReader {
public:
    // Dropped (telnet only): lines that came while kTelnetMaxQueued events waited (a program
    // ran meanwhile and the client sent on) were not kept; one event stands for all of them.
    enum class Kind { Line, TooLong, Interrupt, Dropped };
    // More than one read piece of lines, so lines read while none waits are never dropped.
    static constexpr std::size_t kTelnetMaxQueued = 4096;
    struct Event {
        Kind kind;
        std::string text;  // the line without its end (Line only)
    };

    // max_line: most characters a line may have; telnet: interpret IAC sequences.
    Server_LineReader(std::size_t max_line, bool telnet) : max_(max_line), telnet_(telnet) {}

    // Takes the next piece of the stream.
    void Feed(const char* data, std::size_t n);
    // The oldest event not yet taken; false when there is none.
    bool Next(Event* out);
    // How many events wait to be taken.
    std::size_t Queued() const { return events_.size(); }
    // True when an interrupt is among the events not yet taken (they stay queued).
    bool InterruptPending() const;
    // Drops the interrupts among the events not yet taken (the line they were meant for
    // has ended); lines typed meanwhile stay.
    void DropInterrupts();
    // Drops the events not yet taken and the line in progress.
    void Clear();
    // The end of the stream: a line in progress that has characters is a line (a last line
    // without a line end), refused like any other when it is too long.
    void Finish();

private:
    void EndLine();
    void Byte(unsigned char c);

    enum class Iac { None, Command, Option, Sub, SubIac };
    std::size_t max_;
    bool telnet_;
    std::string line_;
    bool too_long_ = false;
    bool after_cr_ = false;
    Iac iac_ = Iac::None;
    bool dropping_ = false;  // a Dropped event waits to be taken
    std::deque<Event> events_;
};

// True when a line looks like the start of an HTTP request (a method and a blank, or a
// Host: header, in any case and after any leading blanks): something a web page made the
// user's browser send to the port.
bool Server_LooksLikeHttp(const std::string& line);
